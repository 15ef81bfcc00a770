// What pelkwget shares with the peer-cache functions: the local peer-cache attempt and the
// statistics of a download through the peer cache.
#pragma once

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

// Asks the local peer-cache service for the file and downloads it from there, with the
// interpreter lock released for the transfer; `steps` receives what serving it went through.
// Any failure is logged and gives false, so that the normal download follows.
bool TryLocalPeerCache(peercache::PelkMGetProcess& process, const std::string& url, std::string& destination,
                       const download::PelkWgetOptions& options, PyObject* verifyCert, const SecretText& keyPassword,
                       peercache::WgetSteps& steps);

// The statistics dict of a download that had a peer-cache service in use.
py::PyRef PeerCacheStats(const peercache::PelkMGetProcess& process, peercache::WgetSteps steps, const std::string& url,
                         int64_t size, int64_t totalTime);

}  // namespace rz::module
