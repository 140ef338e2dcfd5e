// The URL rules of the version-2 catalogue. Schemes are compared as written
// ("HTTPS" is not "https"); hosts in lower case. Paths are compared as
// written, escapes and all, so an escaped slash never counts as a folder.
#include "packs/core/catalogue/StreamIndexV2.h"
#include "support/Url.h"

namespace tovren::StreamIndexV2 {

namespace {

bool isLoopback(const UrlParts& parts) { return loopbackHosts().contains(parts.host); }

bool isDownloadHost(std::string_view host) {
    return host == mirrorDownloadHost || host == mirrorAssetHost;
}

// Ends with a slash, and callers compare a whole path with it: id "rain" and release
// "0123456789ab" give mirrorReleasePath plus "pack-rain-0123456789ab/".
std::string mirrorReleaseFolder(std::string_view id, std::string_view release12) {
    std::string folder(mirrorReleasePath);
    folder.append("pack-").append(id).append("-").append(release12).append("/");
    return folder;
}

}  // namespace

bool redirectAllowed(std::string_view url, bool allowLoopbackHTTP) {
    auto parts = splitUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->user || parts->password) return false;
    // Any port passes on loopback, since this branch returns before the port test below.
    if (allowLoopbackHTTP && parts->schemeAsWritten == "http" && isLoopback(*parts)) return true;
    // A port written as 443 passes here, though baseAllowed refuses it; other written ports fail.
    return parts->schemeAsWritten == "https" && (!parts->port || *parts->port == 443) &&
           assetHosts().contains(parts->host);
}

bool indexURLAllowed(std::string_view url, bool allowLoopbackHTTP) {
    if (!redirectAllowed(url, allowLoopbackHTTP)) return false;
    // The URL is split again because redirectAllowed, which lets a query through, answers only yes
    // or no.
    auto parts = splitUrl(url);
    return parts && !parts->query;
}

bool baseAllowed(std::string_view url, std::string_view id, std::string_view release12,
                 bool allowLoopbackHTTP) {
    auto parts = splitUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->user || parts->password || parts->query || parts->fragment) return false;
    if (!parts->path.ends_with('/')) return false;
    if (allowLoopbackHTTP && parts->schemeAsWritten == "http" && isLoopback(*parts)) {
        // On loopback a path below the mirror's release path must be the exact folder of this id
        // and release, as on the mirror host itself; other loopback folders pass as they are.
        if (parts->path.starts_with(mirrorReleasePath)) {
            return parts->path == mirrorReleaseFolder(id, release12);
        }
        return true;
    }
    if (parts->schemeAsWritten != "https" || parts->port) return false;
    if (parts->host == r2Host) return parts->path == "/o/";
    if (parts->host == mirrorHost) return parts->path == mirrorReleaseFolder(id, release12);
    // The path on a download host is free apart from the closing slash tested above.
    return isDownloadHost(parts->host);
}

// Sorts a URL by host and path only; scheme and port are left to baseAllowed.
bool isMirror(std::string_view url) {
    auto parts = splitUrl(url);
    if (!parts || parts->host.empty()) return false;
    if (parts->host == mirrorHost) return true;
    if (isLoopback(*parts)) return parts->path.starts_with(mirrorReleasePath);
    return false;
}

}  // namespace tovren::StreamIndexV2
