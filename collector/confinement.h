#pragma once
// The collector's self-confinement: what it keeps once the store is open and
// the listening socket bound, built from its settings and applied through
// the shared confinement library. Call confineCollector() after opening the
// store and binding the socket, and before starting any thread (the HTTP
// server's and the writer's): Landlock binds only the calling thread and the
// threads it starts afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "confine/confine.h"

namespace qorva::collector {

/// The account the collector switches to when started as root.
inline constexpr const char* kServiceAccount = "qorva-collector";

/// The defaults libpq takes from its environment (PGHOST, PGHOSTADDR,
/// PGPORT) for what a URL leaves out.
struct PostgresDefaults {
  std::string host;
  std::string hostaddr;
  std::string port;
};

/// The defaults in this process's environment.
PostgresDefaults postgresDefaultsFromEnvironment();

/// What the collector reads and writes after start-up.
struct ConfineSettings {
  std::string db;       // --db: sqlite:PATH or postgresql://...
  std::string webRoot;  // the page's directory ("" when none)
  /// Files read again after start-up (the test binary's clock file): their
  /// directories are readable. The certificate, key and auth file are read
  /// before confinement and are not listed.
  std::vector<std::string> files;
  /// The listening socket, bound (-1: none yet).
  int listeningSocket = -1;
  /// libpq's defaults from the environment.
  PostgresDefaults postgres = {};
};

/// The system directories that C library name resolution, time zones,
/// locales, shared libraries and TLS trust stores are read from.
std::vector<std::string> systemReadOnlyPaths();

/// The policy for these settings: read-write beneath the SQLite database's
/// directory; read-only on the page, the named files' directories and the
/// system directories that name resolution and TLS need (those that exist);
/// TCP connects only to the PostgreSQL server's ports (none for SQLite or a
/// Unix socket); UDP only to resolve the server's name; UNIX sockets only
/// for a server reached through one; the listening socket kept.
confine::Policy collectorPolicy(const ConfineSettings& settings);

/// Where a postgresql:// or postgres:// URL leads libpq, with `defaults`
/// for what it leaves out. Empty for anything else.
struct PostgresEndpoints {
  /// One port per host given by name or address (5432 unless another port
  /// is named), without repeats.
  std::vector<std::uint16_t> tcpPorts;
  /// A host given by name, not by address: the resolver runs.
  bool resolvesNames = false;
  /// Unix socket directories ("" for libpq's built-in default), and whether
  /// one is abstract ("@name").
  std::vector<std::string> socketDirs;
  bool abstractSocket = false;
};
PostgresEndpoints postgresEndpoints(std::string_view url, const PostgresDefaults& defaults = {});

/// Readies what confinement will leave: SQLite's temporary files go beside
/// the database (SQLITE_TMPDIR), the one place the collector may write. Call
/// it before opening the store.
void prepareForConfinement(const ConfineSettings& settings);

/// What start-up does next after confineCollector().
struct ConfineVerdict {
  bool proceed = true;  // serve; otherwise exit with exitStatus
  int exitStatus = 0;
  /// Lines to print: check's report of every layer (standard output), or
  /// what stopped start-up (standard error).
  std::string message;
  bool toStdout = false;
};

/// The verdict on an outcome under a mode: Off and BestEffort proceed;
/// Require stops with status 2 and one line per layer not in force; Check
/// stops with a line for every layer, status 0 when all are in force, else 1,
/// followed by a line for each of the `network` rules (which leave the
/// status alone: what stays open is the operator's to weigh).
ConfineVerdict verdictFor(confine::Mode mode, const confine::ConfineOutcome& outcome,
                          const std::vector<confine::Layer>& network = {});

/// Applies the policy as QORVA_CONFINE (`env`, null when unset) asks: "0"
/// not at all; "require": every layer in force, or exit status 2 with a line
/// naming what is not; "check": confine, report each layer, then exit 0 when
/// all are in force and 1 otherwise; anything else best effort and silent.
ConfineVerdict confineCollector(const ConfineSettings& settings, const char* env);

}  // namespace qorva::collector
