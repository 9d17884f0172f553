// libFuzzer target for the services' allow lists. Any text given to add()
// is taken or refused without harm; and a range built from raw bytes (an
// IPv4 one, an IPv6 one, or an IPv4-mapped one written as IPv6) admits a
// client exactly when a bit-by-bit comparison in the range's own family says
// so. Not part of the test run; scripts/fuzz.sh builds and runs it.
#include "net/address_ranges.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Address {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // v4: the first four
};

QString text(const Address& a, bool mappedForm) {
    if (a.v4) {
        const QString dotted = QStringLiteral("%1.%2.%3.%4")
                                   .arg(a.bytes[0])
                                   .arg(a.bytes[1])
                                   .arg(a.bytes[2])
                                   .arg(a.bytes[3]);
        return mappedForm ? QStringLiteral("::ffff:") + dotted : dotted;
    }
    QString out;
    for (int i = 0; i < 16; i += 2) {
        if (i) out += QChar(':');
        out += QString::number((a.bytes[i] << 8) | a.bytes[i + 1], 16);
    }
    return out;
}

// An IPv6 address of the mapped form is an IPv4 client.
Address plain(Address a) {
    if (a.v4) return a;
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), prefix, 12) != 0) return a;
    Address v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
}

bool sameBits(const Address& x, const Address& y, int bits) {
    for (int i = 0; i < bits; ++i) {
        const int bit = 7 - i % 8;
        if (((x.bytes[i / 8] >> bit) & 1) != ((y.bytes[i / 8] >> bit) & 1)) return false;
    }
    return true;
}

Address take(const uint8_t*& data, size_t& size, bool v4) {
    Address a;
    a.v4 = v4;
    const size_t n = std::min<size_t>(v4 ? 4 : 16, size);
    std::memcpy(a.bytes.data(), data, n);
    data += n;
    size -= n;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Any text: taken or refused, never a crash.
    {
        pw::AddressRanges any;
        const QString t = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
        if (any.add(t)) (void)any.contains(QHostAddress(QStringLiteral("::1")));
    }
    if (size < 2) return 0;
    const uint8_t shape = data[0];
    const int prefixByte = data[1];
    data += 2;
    size -= 2;
    // Bit 0: the range is IPv4, written as such (bit 1 clear) or in the
    // mapped IPv6 form (bit 1 set). Bit 2: the client is IPv4, bit 3 in
    // the mapped form.
    const bool rangeV4 = shape & 1, rangeMapped = shape & 2;
    const bool clientV4 = shape & 4, clientMapped = shape & 8;
    const Address net = take(data, size, rangeV4);
    const Address client = take(data, size, clientV4);
    const int familyBits = rangeV4 ? 32 : 128;
    const int prefix = prefixByte % (familyBits + 2);  // one too long now and then
    const int writtenPrefix = rangeV4 && rangeMapped ? prefix + 96 : prefix;
    const QString range =
        text(net, rangeV4 && rangeMapped) + QChar('/') + QString::number(writtenPrefix);

    // The range's family is the one it is written in, and one written in
    // IPv6 of the mapped form is IPv4 (its prefix less the mapping's 96
    // bits; a shorter one is no range).
    const Address rangeNet = plain(net);
    const bool mappedV6 = !net.v4 && rangeNet.v4;
    pw::AddressRanges r;
    const bool added = r.add(range);
    const bool shouldAdd = prefix <= familyBits && !(mappedV6 && prefix < 96);
    if (added != shouldAdd) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(range), added ? "taken" : "refused");
        std::abort();
    }
    if (!added) return 0;
    const Address c = plain(client);
    const QHostAddress clientAddress(text(client, clientV4 && clientMapped));
    const bool expected =
        rangeNet.v4 == c.v4 && sameBits(rangeNet, c, mappedV6 ? prefix - 96 : prefix);
    if (r.contains(clientAddress) != expected) {
        std::fprintf(stderr, "%s %s %s: %s\n", qPrintable(range),
                     expected ? "should admit" : "should refuse",
                     qPrintable(clientAddress.toString()), expected ? "refused" : "admitted");
        std::abort();
    }
    return 0;
}
