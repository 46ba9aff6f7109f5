#pragma once
// The listening socket, bound before the collector confines itself and
// handed to the HTTP server, which then starts its threads.

#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace qorva::collector {

/// A TCP socket bound to `listen` ("ADDR:PORT", "[V6]:PORT"; port 0 picks
/// one) and listening, close-on-exec; an IPv6 address takes IPv6 only. The
/// caller owns the descriptor (the HTTP server closes it when it stops).
Result<int> bindListener(std::string_view listen);

/// The listen backlog: net.core.somaxconn, and at least 4,096 (the kernel
/// holds a backlog to somaxconn, so a fleet reconnecting after a restart
/// queues rather than being refused once somaxconn is raised).
int listenBacklog();

}  // namespace qorva::collector
