#pragma once

#include "common/error.h"
#include "net/http.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace pw {

// Fetches a fork's CA archive from the certificate service beside its farmer,
// unpacks it into the fork's SSL folder and tells the service to drop it.
class CADown {
  public:
    explicit CADown(qint64 port) : port_(port) {}

    void SetPort(qint64 port) { port_.store(port); }
    qint64 Port() const { return port_.load(); }

    // http://<ip>:<port>/ssl?name=<name>, and the same with &remove=1.
    Result<QString> fetchUrl(const QString& ip, const QString& name) const;
    Result<QString> dropUrl(const QString& ip, const QString& name) const;

    // Downloads into <path>_ca.zip (any old one is deleted first), then on the
    // download's thread: `before`, unpack into <path> ("ca" folder rule),
    // delete the archive, send the drop request, `after` when all went well,
    // and last `callback`. Errors up to the answer's header are returned here
    // and `callback` is not called.
    // The service is one host on the farm's network: no redirect is followed.
    // `onSent` gets the cancel handle as soon as the request is on its way.
    DownloadStart Update(const QString& path, const QString& ip, const QString& name,
                         ProgressFn progress, std::function<void()> before,
                         std::function<void()> after, CompletionFn callback,
                         std::function<void(const CancelHandle&)> onSent = {});

    // Asks the service to drop the fork's archive; the answer text.
    Result<QString> RemoveZip(const QString& ip, const QString& name) const;

  private:
    Result<QString> buildUrl(const QString& ip, const QString& name, bool remove) const;
    std::atomic<qint64> port_;
};

std::shared_ptr<CADown> NewCADown(qint64 port);

// The program-wide instance (made by the registry at start-up).
std::shared_ptr<CADown> caDown();
void setCaDown(std::shared_ptr<CADown> instance);

// True for exactly a dotted-quad IPv4 address (no leading zeros, nothing
// around it) or an IPv6 address: the one check for every typed address.
bool isIpAddress(const QString& text);
// An address the certificate service may be asked at: an IP address as
// isIpAddress says; anything else is refused before a URL is built.
Error checkFarmerAddress(const QString& ip);

// A CA folder fit to be put in place: it holds private_ca.crt, no file of it
// is empty or unreadable, and every certificate (X.crt) whose key (X.key)
// is there too belongs to that key.
Error checkCaFolder(const QString& folder);

}  // namespace pw
