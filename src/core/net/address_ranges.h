#pragma once

#include <QHostAddress>
#include <QPair>
#include <QString>

#include <vector>

namespace pw {

// Address ranges a server answers: "10.0.0.0/8", "fe80::/10" or one address.
class AddressRanges {
  public:
    // False (and nothing added) when `cidr` is malformed.
    bool add(const QString& cidr);
    // An IPv4 client of a dual-stack socket (::ffff:a.b.c.d) is taken as
    // IPv4, and an IPv6 zone (fe80::1%eth0) does not count.
    bool contains(const QHostAddress& address) const;
    bool empty() const { return ranges_.empty(); }
    // Loopback and the private ranges: 127/8, ::1, 10/8, 172.16/12,
    // 192.168/16, fc00::/7, fe80::/10.
    static AddressRanges loopbackAndPrivate();
    // Every address.
    static AddressRanges everyone();

  private:
    std::vector<QPair<QHostAddress, int>> ranges_;
};

// The address as a server compares and logs it: IPv4-mapped as IPv4, no zone.
QHostAddress plainAddress(const QHostAddress& address);

}  // namespace pw
