#include "net/address_ranges.h"

namespace pw {

namespace {

// The IPv4 address of a true IPv4-mapped IPv6 address (::ffff:a.b.c.d).
// (Qt also takes "::" and the other IPv4-compatible forms for IPv4, which
// turned "::/0" into every IPv4 address and no IPv6 one.)
bool mappedIpv4(const QHostAddress& address, quint32* ipv4) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    const Q_IPV6ADDR b = address.toIPv6Address();
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    if (b[10] != 0xff || b[11] != 0xff) return false;
    *ipv4 = (quint32(b[12]) << 24) | (quint32(b[13]) << 16) | (quint32(b[14]) << 8) | b[15];
    return true;
}

}  // namespace

QHostAddress plainAddress(const QHostAddress& address) {
    quint32 ipv4 = 0;
    if (mappedIpv4(address, &ipv4)) return QHostAddress(ipv4);
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return QHostAddress(address.toIPv4Address());
    QHostAddress plain(address);
    plain.setScopeId(QString());
    return plain;
}

bool AddressRanges::add(const QString& cidr) {
    const QString text = cidr.trimmed();
    QPair<QHostAddress, int> range;
    if (text.contains(QChar('/'))) {
        const QString bits = text.section(QChar('/'), 1);
        bool digits = !bits.isEmpty() && bits.size() <= 3;
        for (const QChar c : bits)
            digits = digits && c.isDigit();
        if (!digits) return false;
        const QHostAddress net(text.section(QChar('/'), 0, 0));
        const int prefix = bits.toInt();
        if (net.isNull() || !net.scopeId().isEmpty()) return false;
        const bool v4 = net.protocol() == QAbstractSocket::IPv4Protocol;
        if (prefix > (v4 ? 32 : 128)) return false;
        range = {net, prefix};
    } else {
        const QHostAddress a(text);
        if (a.isNull()) return false;
        range = {a, a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    }
    // A mapped range is an IPv4 one, with the mapping's 96 bits taken off
    // its prefix; one shorter than the mapping is no such range.
    quint32 ipv4 = 0;
    if (mappedIpv4(range.first, &ipv4)) {
        if (range.second < 96) return false;
        range = {QHostAddress(ipv4), range.second - 96};
    } else {
        range.first = plainAddress(range.first);
    }
    // The network address itself, so that "10.1.2.3/8" means 10.0.0.0/8.
    range = QHostAddress::parseSubnet(range.first.toString() + QChar('/') +
                                      QString::number(range.second));
    if (range.first.isNull() || range.second < 0) return false;
    ranges_.push_back(range);
    return true;
}

bool AddressRanges::contains(const QHostAddress& address) const {
    const QHostAddress a = plainAddress(address);
    for (const auto& [net, bits] : ranges_)
        if (a.protocol() == net.protocol() && a.isInSubnet(net, bits)) return true;
    return false;
}

AddressRanges AddressRanges::loopbackAndPrivate() {
    AddressRanges r;
    for (const char* c : {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                          "fc00::/7", "fe80::/10"})
        r.add(QString::fromLatin1(c));
    return r;
}

AddressRanges AddressRanges::everyone() {
    AddressRanges r;
    r.add(QStringLiteral("0.0.0.0/0"));
    r.add(QStringLiteral("::/0"));
    return r;
}

}  // namespace pw
