/*
 * Draws a round badge for a known fork name and keeps it for later calls. Query checks the name
 * against the fixed list, looks in a static hash and calls drawLogo on the first request. Colour
 * and initials derive from the name alone, so no image files are read.
 */
#include "widgets/fork_logo.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace pw::gui {

const QStringList& logoNames() {
    static const QStringList names = {
        "achi",     "aedge",      "apple",     "avocado",    "ball",
        "beer",     "beet",       "bpx",       "bpxV3",      "btcgreen",
        "cactus",   "caldera",    "cannabis",  "chaingreen", "chia",
        "chia2",    "chik",       "chinilla",  "chives",     "coffee",
        "covid",    "cryptodoge", "cunt",      "dogechia",   "ecostake",
        "equality", "ethgreen",   "flax",      "flora",      "fork",
        "goji",     "gold",       "goldcoin",  "greenbtc",   "greendoge",
        "hddcoin",  "kale",       "kiwi",      "kujenga",    "littlelambocoin",
        "lotus",    "lucky",      "maize",     "melati",     "melon",
        "mint",     "mogua",      "moon",      "nchain",     "olive",
        "one",      "peas",       "petroleum", "pipscoin",   "profit",
        "rolls",    "rose",       "salvia",    "scam",       "sea",
        "sector",   "seno",       "shibgreen", "sit",        "skynet",
        "socks",    "spare",      "ssd",       "stai",       "stor",
        "taco",     "tad",        "thyme",     "tranzact",   "two",
        "venidium", "wheat",      "xcha",      "xxch"};
    return names;
}

namespace {

// A round badge in a colour of its own with the fork's initials.
QPixmap drawLogo(const QString& name) {
    const int size = 48;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // FNV-1a: the same colour for a fork on every run.
    uint h = 2166136261u;
    // Unsigned overflow wraps, which the hash relies on.
    for (const QChar c : name)
        h = (h ^ c.unicode()) * 16777619u;
    // Hue falls in 0 to 359, saturation in 140 to 219 and value in 150 to 219: h = 1000 gives hue
    // 280, saturation 141 and value 150.
    const QColor fill =
        QColor::fromHsv(static_cast<int>(h % 360), 140 + static_cast<int>((h >> 9) % 80),
                        150 + static_cast<int>((h >> 17) % 70));
    p.setPen(QPen(fill.darker(130), 2));
    p.setBrush(fill);
    // The 2 px inset leaves room for the outline, which reaches 1 px beyond the ellipse.
    p.drawEllipse(QRectF(2, 2, size - 4, size - 4));
    QString initials = name.left(1).toUpper();
    // A second letter from a capital or digit inside the name ("bpxV3" -> "BV"), else the next
    // letter.
    for (qsizetype i = 1; i < name.size(); ++i) {
        if (name[i].isUpper() || name[i].isDigit()) {
            initials += name[i].toUpper();
            break;
        }
    }
    // "chia" has no capital or digit after its first letter and becomes "Ch"; "chia2" already has
    // "C2" by now.
    if (initials.size() < 2 && name.size() > 1) initials += name[1];
    QFont font;
    font.setBold(true);
    font.setPixelSize(19);
    p.setFont(font);
    p.setPen(fill.lightness() > 150 ? QColor(30, 30, 30) : Qt::white);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, initials);
    return pixmap;
}

}  // namespace

QPixmap Query(const QString& name) {
    static QHash<QString, QPixmap> cache;
    // An unknown name returns before the cache is touched, so it adds no entry.
    if (!logoNames().contains(name)) return QPixmap();
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.insert(name, drawLogo(name));
    return *it;
}

}  // namespace pw::gui
