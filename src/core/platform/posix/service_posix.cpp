// Linux has no service manager to register with from here: the package's
// systemd units (plotwarden-headless@.service, pw-ca-service@.service) are
// the services.
#include "platform/service.h"

namespace pw::platform {

namespace {
Error notHere() {
    return Error(QStringLiteral(
        "services are systemd units here: systemctl enable --now plotwarden-headless@$USER "
        "(or pw-ca-service@$USER), as installed by the Debian package"));
}
}  // namespace

Error installService(const ServiceEntry&) {
    return notHere();
}
Error removeService(const QString&) {
    return notHere();
}
Error startService(const QString&, int) {
    return notHere();
}
Error stopService(const QString&, int) {
    return notHere();
}
Result<ServiceState> serviceState(const QString&) {
    return {{}, notHere()};
}
Result<bool> beginService(const QString&) {
    return {false, {}};
}
void endService(int) {}

}  // namespace pw::platform
