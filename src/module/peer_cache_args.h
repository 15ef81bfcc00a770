// What pelkwget shares with the peer-cache functions: the request to the local peer-cache service
// and the statistics of a download through the peer cache.
#pragma once

#include <optional>
#include <string>

#include "download/pelk_wget.h"
#include "peercache/peer_cache_process.h"
#include "host/py_ref.h"

namespace rz::module {

// The local service's certificate check from a Python value: absent or None gives
// `ignoreWhenAbsent`; a bool checks when true; "0" or "1" (any case) ignores for "0"; any other
// object ignores as `ignoreForOther` says and, when true, names the CA file (it must be a str).
void SetCertificateCheck(peercache::LocalPeerRequestOptions& request, PyObject* value, bool ignoreWhenAbsent,
                         bool ignoreForOther);

// The request to the local peer-cache service that pelkwget's arguments describe: its certificate
// check from verify_cert, the rest from the download's options. A bad verify_cert is logged and
// gives nothing, so that the normal download follows.
std::optional<peercache::LocalPeerRequestOptions> LocalPeerRequestFor(const std::string& url, PyObject* verifyCert,
                                                                   const download::PelkWgetOptions& options,
                                                                   const SecretText& keyPassword);

// The statistics dict of a download that had a peer-cache service in use.
py::PyRef PeerCacheStats(const peercache::PelkMGetProcess& process, peercache::WgetSteps steps, const std::string& url,
                         int64_t size, int64_t totalTime);

}  // namespace rz::module
