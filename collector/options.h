#pragma once
// The collector's options: flags, each with an environment variable that a
// flag overrides.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collector/store.h"

namespace qorva::collector {

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string db = "sqlite:qorva-collector.db";
  Retention retention;
  std::string auth_file;
  std::string tls_cert;
  std::string tls_key;
  bool plain_auth_ok = false;
  /// A fleet of 100,000 hosts, each on its kept connection, and room.
  std::uint32_t max_connections = 131'072;
  /// Distinct node IDs taken, at most: a report from a new ID beyond it is
  /// refused (429).
  std::uint32_t max_nodes = 1'000'000;
  /// Connections kept from one client address, at most (0: no limit).
  std::uint32_t max_connections_per_address = 0;
  /// --db on the command line holds a password, which `ps` shows.
  bool db_password_in_args = false;
  /// --sync full: SQLite commits survive a power loss, not only a crash.
  bool sync_full = false;
  std::string web_root;  // empty: the default for this binary
  /// A socket already bound and listening (-1: the server binds `listen`).
  int listen_fd = -1;
  /// The certificate and key read before confinement (empty: the server
  /// reads tls_cert and tls_key itself).
  std::string tls_cert_pem, tls_key_pem;
  bool help = false;
  bool hash_password = false;
  /// The test binary's: each read waits until this file exists (empty: none).
  std::string test_hold_reads;
};

/// The usage text that -h prints.
std::string usage();

/// Parses the command line (without the program name) over the environment
/// (`getenv`-like lookup). On failure the message names the bad option.
Result<Options> parseOptions(const std::vector<std::string_view>& args,
                             const char* (*getenv_fn)(const char*));

/// A duration such as "48h", "35d", "90m", "30s" in milliseconds; -1 if bad.
std::int64_t parseDuration(std::string_view text);

/// "48h"/"35d"-style text for a duration in milliseconds.
std::string formatDuration(std::int64_t ms);

/// A store URL fit to print: a PostgreSQL URL's password, in its authority
/// (up to the authority's first "@", as libpq reads it) or as a password=
/// parameter, shown as "***"; a sqlite: path as it is.
std::string maskUrl(std::string_view url);

/// Whether a PostgreSQL URL holds a password (in its authority or as a
/// password= parameter).
bool holdsPassword(std::string_view url);

/// The start-up warning for a password on the command line.
inline constexpr const char* kDbPasswordWarning =
    "--db holds a password, which every local user can read with ps; keep it off the command "
    "line with PGPASSFILE (a password file) or QORVA_DB (the URL in the environment)";

/// Host and port of "ADDR:PORT" ("[v6]:PORT" for IPv6); false if malformed.
bool splitListen(std::string_view listen, std::string& host, std::uint16_t& port);

/// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(std::string_view host);

}  // namespace qorva::collector
