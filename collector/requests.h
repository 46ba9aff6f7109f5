#pragma once
// How the server answers each request, over libmicrohttpd: its deadlines,
// its credentials (checked on the gate's threads while the connection is
// suspended), a report (held until the writer has committed it), or a read.

#include <microhttpd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "collector/answer.h"
#include "collector/auth.h"
#include "collector/auth_gate.h"
#include "collector/caps.h"
#include "collector/deadlines.h"
#include "collector/options.h"
#include "collector/queries.h"
#include "collector/query_pool.h"
#include "collector/server.h"
#include "collector/stats.h"
#include "collector/writer.h"

namespace qorva::collector {

struct Request;

class Requests {
 public:
  Requests(const Options& options, std::unique_ptr<Auth> auth, Writer& writer, Stats& stats,
           Limits limits, NodeCap* nodes = nullptr);

  /// libmicrohttpd's calls: a connection opened or closed, a request line
  /// arrived, a request's head, body and end (handle), a request ended.
  void connectionOpened(MHD_Connection* c, void** socket_context);
  void connectionClosed(void** socket_context);
  void requestLine(MHD_Connection* c);
  MHD_Result handle(MHD_Connection* c, std::string_view url, std::string_view method,
                    std::string_view version, const char* upload, std::size_t* upload_size,
                    void** state);
  void completed(MHD_Connection* c, void** state);

  /// Answers every credentials' check and read still pending (their
  /// connections are resumed); before the connections close.
  void stopChecks();

 private:
  MHD_Result reject(MHD_Connection* c, Reject why, unsigned status, std::string line,
                    AnswerOptions options = {});
  std::optional<MHD_Result> refuseHead(MHD_Connection* c, Request& request, std::string_view url,
                                       std::string_view version);
  MHD_Result wrongHost(MHD_Connection* c, bool close);
  MHD_Result tooLarge(MHD_Connection* c);
  MHD_Result refuse(MHD_Connection* c, AuthGate::Verdict verdict, bool close);
  bool allowed(const Request& request) const;
  bool checkCredentials(MHD_Connection* c, Request& request);
  MHD_Result passHead(MHD_Connection* c, Request& request);
  MHD_Result ingest(MHD_Connection* c, Request& request);
  MHD_Result read(MHD_Connection* c, Request& request, std::string_view url);
  MHD_Result busy(MHD_Connection* c);
  void forgetAdded(Request& request);

  Writer& writer_;
  Stats& stats_;
  const Limits limits_;
  const std::uint32_t max_connections_;
  std::unique_ptr<AuthGate> gate_;  // null: no auth file
  NodeCap* nodes_;                  // null: no cap
  AddressCap addresses_;
  // Only a loopback Host is answered: on a loopback address without an
  // auth file.
  const bool host_guard_;
  Queries queries_;
  QueryPool reads_;
  Deadlines deadlines_;
};

}  // namespace qorva::collector
