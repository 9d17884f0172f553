#include "forkconfig/config_tree.h"

#include <yaml-cpp/yaml.h>

#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace pw {

ConfigNode ConfigNode::boolean(bool v) {
    ConfigNode n;
    n.kind_ = Kind::Bool;
    n.b_ = v;
    return n;
}
ConfigNode ConfigNode::integer(qint64 v) {
    ConfigNode n;
    n.kind_ = Kind::Int;
    n.i_ = v;
    return n;
}
ConfigNode ConfigNode::number(double v) {
    ConfigNode n;
    n.kind_ = Kind::Float;
    n.f_ = v;
    return n;
}
ConfigNode ConfigNode::text(const QString& v) {
    ConfigNode n;
    n.kind_ = Kind::Text;
    n.s_ = v;
    return n;
}
ConfigNode ConfigNode::map() {
    ConfigNode n;
    n.kind_ = Kind::Map;
    return n;
}
ConfigNode ConfigNode::list() {
    ConfigNode n;
    n.kind_ = Kind::List;
    return n;
}

QString ConfigNode::kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return QStringLiteral("null");
        case Kind::Bool:
            return QStringLiteral("boolean");
        case Kind::Int:
            return QStringLiteral("integer");
        case Kind::Float:
            return QStringLiteral("number");
        case Kind::Text:
            return QStringLiteral("text");
        case Kind::Map:
            return QStringLiteral("mapping");
        case Kind::List:
            return QStringLiteral("list");
    }
    // Reached only by a value outside the enum.
    return QString();
}

namespace {

// Shortest text that reads back as the same double, always with a fraction
// or exponent so that it never reads back as an integer.
QString formatFloat(double v) {
    // to_chars would write "nan" and "inf", which the patterns below read back as text.
    if (std::isnan(v)) return QStringLiteral(".nan");
    if (std::isinf(v)) return v > 0 ? QStringLiteral(".inf") : QStringLiteral("-.inf");
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and `ec` needs no check.
    char buf[64];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    QString s = QString::fromLatin1(buf, ptr - buf);
    // YAML 1.1 reads a float only with a dot and a signed exponent ("1.0e+35").
    const qsizetype e = s.indexOf(QChar('e'));
    // 3.0 comes out of to_chars as "3" and becomes "3.0" here.
    if (e < 0) {
        if (!s.contains(QChar('.'))) s += QStringLiteral(".0");
        return s;
    }
    // 100000.0 comes out as "1e+05", since that is shorter than its digits, and becomes "1.0e+05".
    QString mantissa = s.left(e), exponent = s.mid(e + 1);
    if (!mantissa.contains(QChar('.'))) mantissa += QStringLiteral(".0");
    if (!exponent.startsWith(QChar('-')) && !exponent.startsWith(QChar('+')))
        exponent.prepend(QChar('+'));
    return mantissa + QChar('e') + exponent;
}

}  // namespace

// Null, a mapping and a list all give an empty string, so a caller cannot tell them from empty
// text by this alone.
QString ConfigNode::toText() const {
    switch (kind_) {
        case Kind::Null:
            return QString();
        case Kind::Bool:
            return b_ ? QStringLiteral("true") : QStringLiteral("false");
        case Kind::Int:
            return QString::number(i_);
        case Kind::Float:
            return formatFloat(f_);
        case Kind::Text:
            return s_;
        case Kind::Map:
        case Kind::List:
            return QString();  // no text form
    }
    return QString();
}

bool ConfigNode::operator==(const ConfigNode& o) const {
    // Kinds are not converted: the integer 1 and the number 1.0 differ. Tags and plain marks are
    // not compared, so a quoted and an unquoted text with the same characters are equal.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return b_ == o.b_;
        case Kind::Int:
            return i_ == o.i_;
        case Kind::Float:
            // NaN counts as equal to itself here, otherwise a tree holding one would differ from
            // its own copy.
            return f_ == o.f_ || (std::isnan(f_) && std::isnan(o.f_));
        case Kind::Text:
            return s_ == o.s_;
        case Kind::Map:
            return map_ == o.map_;
        case Kind::List:
            return list_ == o.list_;
    }
    return false;
}

namespace {

// The YAML 1.1 resolver's patterns (PyYAML's, which the fork clients load with).
struct Yaml11 {
    // Only the listed spellings count; "yEs" stays text.
    QRegularExpression boolean{QStringLiteral(
        "^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$")};
    // The YAML 1.1 type also lists y/Y/n/N; PyYAML does not, other loaders do.
    QRegularExpression shortBoolean{QStringLiteral("^(?:y|Y|n|N)$")};
    // A leading zero means octal, so "010" is 8. "08" fits no alternative here and has no dot for
    // the next pattern, so it resolves to text. The last alternative is the base-60 form.
    QRegularExpression integer{QStringLiteral(
        "^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
        "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$")};
    // An exponent counts only after a dot and with a sign: "1.0e+5" is a number, "1e5" is text.
    QRegularExpression floating{QStringLiteral(
        "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
        "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))"
        "$")};
    // The empty last alternative makes a value left blank a null.
    QRegularExpression null{QStringLiteral("^(?:~|null|Null|NULL|)$")};
    QRegularExpression timestamp{
        QStringLiteral("^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9]["
                       "0-9]?-[0-9][0-9]?"
                       "(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
                       "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$")};
    QRegularExpression special{QStringLiteral("^(?:<<|=)$")};  // merge key, value key
    // YAML 1.2 core schema numbers (yaml-cpp and most other tools).
    QRegularExpression number12{QStringLiteral(
        "^(?:[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|0x[0-9a-fA-F]+|"
        "0o[0-7]+|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$")};
};

const Yaml11& yaml11() {
    // The patterns are compiled once, on first use, and shared by all later calls.
    static const Yaml11 r;
    return r;
}

// Digits in `base` (underscores already removed) as a 64-bit value.
std::optional<qint64> digitsValue(const QString& digits, int base) {
    // "0x_" fits the integer pattern but has no digits left once its underscore is gone; it counts
    // as 0.
    if (digits.isEmpty()) return qint64(0);
    bool ok = false;
    const qint64 v = digits.toLongLong(&ok, base);
    // With digits the pattern has let through, this means a value beyond 64 bits, which the caller
    // keeps as written.
    if (!ok) return std::nullopt;
    return v;
}

// "1:30" -> 90, the base-60 form of YAML 1.1.
std::optional<double> sexagesimal(const QString& text) {
    double v = 0;
    for (const QString& part : text.split(QChar(':'))) {
        bool ok = false;
        const double d = part.toDouble(&ok);
        if (!ok) return std::nullopt;
        // Each part shifts the earlier ones by 60: "1:30:15" goes 1, 90, 5415. The last part may
        // carry a fraction.
        v = v * 60 + d;
    }
    return v;
}

std::optional<qint64> yaml11Int(QString t) {
    // Underscores only group digits and toLongLong() refuses them: "1_000" is read as 1000.
    t.remove(QChar('_'));
    bool negative = false;
    // The sign goes first so that the prefix tests see the start of the digits: "-0x10" becomes
    // "0x10" and then -16.
    if (t.startsWith(QChar('-')) || t.startsWith(QChar('+'))) {
        negative = t.startsWith(QChar('-'));
        t.remove(0, 1);
    }
    std::optional<qint64> v;
    if (t == QLatin1String("0")) {
        // A lone zero is taken before the prefix tests, and "0b" and "0x" before the plain leading
        // zero, which would otherwise treat them as octal.
        v = 0;
    } else if (t.startsWith(QLatin1String("0b"))) {
        v = digitsValue(t.mid(2), 2);
    } else if (t.startsWith(QLatin1String("0x"))) {
        v = digitsValue(t.mid(2), 16);
    } else if (t.startsWith(QChar('0'))) {
        v = digitsValue(t.mid(1), 8);
    } else if (t.contains(QChar(':'))) {
        const auto d = sexagesimal(t);
        // The limit lies just below 2^63 (about 9.22e18), because casting a larger double to
        // qint64 is undefined.
        if (d && *d < 9.0e18) v = static_cast<qint64>(*d);
    } else {
        v = digitsValue(t, 10);
    }
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
}

}  // namespace

ConfigNode resolvePlainScalar(const QString& text) {
    // The patterns are tried from null to the special keys and the first match decides. Text
    // without the plain mark comes back only when none matches, and needsQuotes() relies on that.
    const Yaml11& r = yaml11();
    if (r.null.match(text).hasMatch()) return ConfigNode::null();
    if (r.boolean.match(text).hasMatch()) {
        const QString lower = text.toLower();
        return ConfigNode::boolean(lower == QLatin1String("yes") ||
                                   lower == QLatin1String("true") || lower == QLatin1String("on"));
    }
    if (r.integer.match(text).hasMatch()) {
        if (const auto v = yaml11Int(text)) return ConfigNode::integer(*v);
        return ConfigNode::plainText(text);  // beyond 64 bits: kept as written
    }
    if (r.floating.match(text).hasMatch()) {
        // Lower case lets one comparison cover ".inf", ".Inf" and ".INF", and "E" is read like
        // "e".
        QString t = text.toLower();
        t.remove(QChar('_'));
        double sign = 1;
        // The sign is taken off by hand because from_chars refuses a leading plus. "-1:30.5" is
        // then worked out as 90.5 and negated.
        if (t.startsWith(QChar('-')) || t.startsWith(QChar('+'))) {
            sign = t.startsWith(QChar('-')) ? -1 : 1;
            t.remove(0, 1);
        }
        if (t == QLatin1String(".inf"))
            return ConfigNode::number(sign * std::numeric_limits<double>::infinity());
        if (t == QLatin1String(".nan"))
            return ConfigNode::number(std::numeric_limits<double>::quiet_NaN());
        if (t.contains(QChar(':'))) {
            if (const auto v = sexagesimal(t)) return ConfigNode::number(sign * *v);
            return ConfigNode::plainText(text);
        }
        if (t.endsWith(QChar('.'))) t += QChar('0');  // "1." is 1.0
        const QByteArray latin = t.toLatin1();
        double v = 0;
        // from_chars ignores the locale, so the dot is the decimal sign everywhere. All characters
        // must be used up; a value out of range, such as 1.0e+999, fails and is kept as written.
        const auto [ptr, ec] =
            std::from_chars(latin.constData(), latin.constData() + latin.size(), v);
        if (ec == std::errc() && ptr == latin.constData() + latin.size())
            return ConfigNode::number(sign * v);
        return ConfigNode::plainText(text);
    }
    if (r.timestamp.match(text).hasMatch() || r.special.match(text).hasMatch())
        return ConfigNode::plainText(text);  // a date, or a merge/value key: kept as written
    return ConfigNode::text(text);
}

bool needsQuotes(const QString& text) {
    // "--- x" or "... x" plain at the start of a line reads as a document marker.
    if (text.startsWith(QLatin1String("---")) || text.startsWith(QLatin1String("..."))) return true;
    // Text the resolver would turn into another kind, or would mark as plain, must be quoted to
    // stay text.
    const ConfigNode n = resolvePlainScalar(text);
    if (n.kind() != ConfigNode::Kind::Text || n.isPlainText()) return true;
    const Yaml11& r = yaml11();
    // These are text to the resolver but not to other loaders: "y" may be read as a boolean, and
    // "08" and "1e5" as numbers.
    return r.shortBoolean.match(text).hasMatch() || r.number12.match(text).hasMatch();
}

ConfigNode ConfigNode::plainText(const QString& v) {
    // The kind stays Text; the mark only tells the writer to leave the quotes off, so that a
    // loader sees the same unquoted scalar as before.
    ConfigNode n = text(v);
    n.plain_ = true;
    return n;
}

namespace {

constexpr const char* kYamlTagPrefix = "tag:yaml.org,2002:";

// Thrown when aliases make the document too large or refer to themselves.
struct ExpansionError {
    QString what;
};

// A tag worth keeping: anything but the ones plain YAML implies.
QString keptTag(const std::string& tag) {
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one; neither was
    // written as a tag in the file.
    if (tag.empty() || tag == "?" || tag == "!") return QString();
    const std::string prefix = kYamlTagPrefix;
    if (tag.rfind(prefix, 0) == 0) {
        const std::string name = tag.substr(prefix.size());
        if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
            name == "map" || name == "seq")
            return QString();
        // Other tags of the YAML namespace keep just their name, such as "binary"; emitTagTo()
        // puts the "!!" back.
        return QString::fromStdString(name);
    }
    return QString::fromStdString(tag);
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
int utf8Sequence(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = 0;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        n = 3;
    else if (b >= 0xF0 && b <= 0xF4)
        n = 4;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (int k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

// A scalar's text. yaml-cpp gives the escapes \N (NEL) and \_ (no-break
// space) as the bare bytes 0x85 and 0xA0, not as UTF-8, and PyYAML, which
// the clients write their files with, writes those characters so: read as
// UTF-8 they were lost to U+FFFD. Where such a byte stands alone it is
// that character.
QString scalarText(const std::string& s) {
    QString out;
    size_t run = 0;  // start of the well-formed bytes not yet taken
    for (size_t i = 0; i < s.size();) {
        const int n = utf8Sequence(s, i);
        if (n > 0) {
            i += size_t(n);
            continue;
        }
        out += QString::fromUtf8(s.data() + run, qsizetype(i - run));
        const auto b = static_cast<unsigned char>(s[i]);
        out += b == 0x85 || b == 0xA0 ? QChar(b) : QChar(QChar::ReplacementCharacter);
        run = ++i;
    }
    if (run == 0) return QString::fromStdString(s);
    out += QString::fromUtf8(s.data() + run, qsizetype(s.size() - run));
    return out;
}

class TreeBuilder {
  public:
    ConfigNode build(const YAML::Node& node, int depth) {
        // Aliases are copied out, so a document can grow without bound
        // ("billion laughs") or, with an alias inside its own anchor, forever.
        if (depth > ConfigTree::kMaxDepth)
            throw ExpansionError{
                QStringLiteral("nested more than %1 levels deep (an alias that contains itself?)")
                    .arg(ConfigTree::kMaxDepth)};
        if (++nodes_ > ConfigTree::kMaxNodes)
            throw ExpansionError{
                QStringLiteral("aliases expand to more than %1 values").arg(ConfigTree::kMaxNodes)};
        const QString tag = keptTag(node.Tag());
        ConfigNode out;
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                out = ConfigNode::null();
                break;
            case YAML::NodeType::Scalar: {
                const QString value = scalarText(node.Scalar());
                const std::string& t = node.Tag();
                if (t == "!" || t == std::string(kYamlTagPrefix) + "str" || !tag.isEmpty()) {
                    out = ConfigNode::text(value);
                } else {
                    out = resolvePlainScalar(value);
                    // "!!float 1" is the float 1.0, not the integer.
                    if (t == std::string(kYamlTagPrefix) + "float" &&
                        out.kind() == ConfigNode::Kind::Int)
                        out = ConfigNode::number(static_cast<double>(out.intValue()));
                }
                break;
            }
            case YAML::NodeType::Sequence:
                out = ConfigNode::list();
                for (const YAML::Node& item : node)
                    out.items().push_back(build(item, depth + 1));
                break;
            case YAML::NodeType::Map:
                out = ConfigNode::map();
                for (const auto& kv : node) {
                    const QString key = scalarText(kv.first.as<std::string>());
                    if (kv.first.Tag() == "?") {
                        const ConfigNode k = resolvePlainScalar(key);
                        if (k.kind() != ConfigNode::Kind::Text || k.isPlainText())
                            out.plainKeys().insert(key);
                    }
                    out.entries()[key] = build(kv.second, depth + 1);
                }
                break;
        }
        out.setTag(tag);
        return out;
    }

  private:
    int nodes_ = 0;
};

// Undoes keptTag(): "!name" is written as a local tag, a full "tag:..." between angle brackets,
// and a bare name such as "binary" as "!!binary".
void emitTagTo(YAML::Emitter& out, const QString& tag) {
    if (tag.startsWith(QChar('!')))
        out << YAML::LocalTag(tag.mid(1).toStdString());
    else if (tag.contains(QChar(':')))
        out << YAML::VerbatimTag(tag.toStdString());
    else
        out << YAML::SecondaryTag(tag.toStdString());
}

// Whether yaml-cpp can write `tag`: one it refuses stops the whole emitter,
// and the rest of the document would be lost.
bool tagWritable(const QString& tag) {
    // A throwaway emitter takes the failure, and the one holding the document stays usable. The
    // "x" gives the tag a value to stand on.
    YAML::Emitter probe;
    emitTagTo(probe, tag);
    probe << "x";
    return probe.good();
}

// Writes the tag; false when it cannot be written (it is left out: no YAML
// 1.1 loader of the clients takes such a tag anyway).
bool emitTag(YAML::Emitter& out, const QString& tag) {
    // The result matters for text: a value whose tag was left out must be quoted by the rules for
    // untagged text.
    if (tag.isEmpty() || !tagWritable(tag)) return false;
    emitTagTo(out, tag);
    return true;
}

// Characters a YAML 1.1 loader refuses in a stream (DEL, C1 controls) or
// reads as a line break inside a scalar (CR, NEL, LS, PS), and the other
// controls: written only as escapes in double quotes.
bool needsEscapes(const QString& s) {
    // Goes through UTF-16 units, so a character outside the basic plane shows up as surrogates and
    // is escaped. Tab and line feed lie below 0x20, so text of several lines is written in double
    // quotes on one line.
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029 || u == 0xFEFF ||
            u == 0xFFFE || u == 0xFFFF || c.isSurrogate())
            return true;
    }
    return false;
}

// The length of `s` as written, in the worst case of its style: YAML 1.1
// allows a simple key of at most 1024 characters.
qsizetype writtenLength(const QString& s, bool escaped) {
    // Counts UTF-8 bytes, a doubled quote for each single quote, and the two outer quotes: it's
    // gives 4 + 1 + 2 = 7, the length of 'it''s'.
    if (!escaped) return s.toUtf8().size() + s.count(QChar('\'')) + 2;
    qsizetype n = 2;
    for (const QChar c : s)
        n += c.unicode() < 0x80 ? 4 : 6;  // \xNN, \uNNNN (a pair of surrogates: \UNNNNNNNN)
    return n;
}

void emitText(YAML::Emitter& out, const QString& s, bool plain = false, bool key = false) {
    // Escaping comes before the plain mark, since such characters cannot be written without double
    // quotes.
    const bool escaped = needsEscapes(s);
    // The limit of 1000 leaves some room below 1024. LongKey writes the key in the "? key" form,
    // which has no such limit.
    if (key && writtenLength(s, escaped) > 1000) out << YAML::LongKey;
    if (escaped) {
        out << YAML::DoubleQuoted << YAML::EscapeNonAscii;
    } else if ((!plain && needsQuotes(s)) || s.isEmpty()) {
        // (An empty scalar written plain after a tag reads back as null.)
        // yaml-cpp drops the quotes that kept "8", "yes" or "0x1f" text, and
        // the clients read YAML 1.1: quote whatever would read back as another kind.
        out << YAML::SingleQuoted;
    }
    out << s.toStdString();
}

void emitNode(YAML::Emitter& out, const ConfigNode& node) {
    switch (node.kind()) {
        case ConfigNode::Kind::Null:
            out << YAML::Null;
            break;
        case ConfigNode::Kind::Bool:
            // Written as bare words, without a call to needsQuotes(), because here the other kind
            // is what is meant.
            out << (node.boolValue() ? "true" : "false");
            break;
        case ConfigNode::Kind::Int:
            out << node.intValue();
            break;
        case ConfigNode::Kind::Float:
            // Goes out as finished text, so the emitter's own precision for doubles has no part in
            // it.
            out << formatFloat(node.floatValue()).toStdString();
            break;
        case ConfigNode::Kind::Text: {
            const bool tagged = emitTag(out, node.tag());
            // A written tag already settles the type, so the text needs no quotes for that;
            // emitText() still quotes it when it is empty or needs escapes.
            emitText(out, node.textValue(), node.isPlainText() || tagged);
            break;
        }
        case ConfigNode::Kind::List:
            emitTag(out, node.tag());
            // Block style has nothing to write for an empty list, and the value would read back as
            // null; flow style writes [].
            if (node.items().empty()) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const ConfigNode& item : node.items())
                emitNode(out, item);
            out << YAML::EndSeq;
            break;
        case ConfigNode::Kind::Map:
            emitTag(out, node.tag());
            // As for an empty list: {} keeps the value a mapping.
            if (node.entries().empty()) out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto& [key, value] : node.entries()) {  // std::map: sorted keys
                out << YAML::Key;
                // Keys remembered as plain go out without quotes; the others follow the same
                // quoting rules as values, with the length check for keys added.
                emitText(out, key, node.plainKeys().count(key) > 0, true);
                out << YAML::Value;
                emitNode(out, value);
            }
            out << YAML::EndMap;
            break;
    }
}

QStringList splitKey(const QString& dottedKey) {
    // A key that itself contains a dot cannot be reached this way. An empty string gives one empty
    // part, so it names an entry "" and not the root.
    return dottedKey.split(QChar('.'));
}

}  // namespace

Result<ConfigTree> ConfigTree::parse(const QByteArray& yaml) {
    ConfigTree tree;
    try {
        const YAML::Node doc = YAML::Load(yaml.toStdString());
        // An empty file is no error and gives an empty tree.
        if (doc.IsNull() || !doc.IsDefined()) return {tree, {}};
        if (!doc.IsMap())
            return {tree, Error(QStringLiteral("the top of the file is not a mapping"))};
        tree.root_ = TreeBuilder().build(doc, 0);
    } catch (const ExpansionError& e) {
        // On an error the caller gets a fresh tree, never one built halfway.
        return {ConfigTree(), Error(e.what)};
    } catch (const YAML::Exception& e) {
        return {ConfigTree(), Error(QString::fromStdString(e.what()))};
    }
    return {tree, {}};
}

QByteArray ConfigTree::toYaml() const {
    // Comments in the file are not part of the tree, so they are lost when a parsed file is
    // written back.
    YAML::Emitter out;
    out.SetIndent(4);
    emitNode(out, root_);
    QByteArray text(out.c_str(), static_cast<qsizetype>(out.size()));
    if (!text.endsWith('\n')) text += '\n';
    return text;
}

// The pointer leads into this tree and must not be kept across set(), which replaces the whole
// root. A path that runs through a list or a scalar finds nothing.
const ConfigNode* ConfigTree::find(const QString& dottedKey) const {
    const ConfigNode* node = &root_;
    for (const QString& part : splitKey(dottedKey)) {
        if (!node->isMap()) return nullptr;
        auto it = node->entries().find(part);
        if (it == node->entries().end()) return nullptr;
        node = &it->second;
    }
    return node;
}

QString ConfigTree::getString(const QString& dottedKey) const {
    const ConfigNode* n = find(dottedKey);
    // A missing key and a null value both give an empty string.
    return n ? n->toText() : QString();
}

qint64 ConfigTree::getInt(const QString& dottedKey) const {
    const ConfigNode* n = find(dottedKey);
    if (!n) return 0;
    if (n->kind() == ConfigNode::Kind::Int) return n->intValue();
    if (n->kind() == ConfigNode::Kind::Float) {
        const double f = n->floatValue();
        // Cuts toward zero, so 2.7 gives 2 and -2.7 gives -2; infinity and NaN give 0.
        return std::isfinite(f) ? static_cast<qint64>(std::trunc(f)) : 0;
    }
    bool ok = false;
    // Text is tried as a whole number first, which keeps large values exact, and then as a double:
    // "12.9" gives 12. Anything else, booleans included, gives 0, the same answer as for a missing
    // key.
    const QString t = n->toText().trimmed();
    const qint64 v = t.toLongLong(&ok);
    if (ok) return v;
    const double d = t.toDouble(&ok);  // C locale: QString::toDouble ignores the system locale
    return ok && std::isfinite(d) ? static_cast<qint64>(std::trunc(d)) : 0;
}

bool ConfigTree::getBool(const QString& dottedKey) const {
    const ConfigNode* n = find(dottedKey);
    if (!n) return false;
    if (n->kind() == ConfigNode::Kind::Bool) return n->boolValue();
    // An unquoted 1 is an integer node and answers false; the quoted text "1" is in the list below
    // and answers true.
    if (n->kind() != ConfigNode::Kind::Text) return false;
    static const QStringList truths{"1", "t", "T", "true", "TRUE", "True"};
    return truths.contains(n->textValue());
}

Error ConfigTree::set(const QString& dottedKey, const ConfigNode& value) {
    const QStringList parts = splitKey(dottedKey);
    // All changes go into a copy, so a type error further down the path leaves the tree as it was,
    // without half-made mappings.
    ConfigNode copy = root_;
    ConfigNode* node = &copy;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        auto& entries = node->entries();
        auto it = entries.find(parts[i]);
        if (it == entries.end()) {
            // Missing steps are created on the way: setting "a.b.c" where only "a" exists adds "b"
            // as a mapping and then "c" with the value.
            it = entries.emplace(parts[i], last ? value : ConfigNode::map()).first;
            node = &it->second;
            continue;
        }
        const ConfigNode& want = last ? value : ConfigNode::map();
        const ConfigNode::Kind have = it->second.kind();
        // An existing value keeps its kind: a number cannot replace an integer, nor a null a text.
        // A null in the tree accepts any kind.
        if (have != want.kind() && have != ConfigNode::Kind::Null) {
            return Error(QStringLiteral("incorrect types at key %1, type %2 != %3")
                             .arg(parts.mid(0, i + 1).join(QChar('.')),
                                  ConfigNode::kindName(want.kind()), ConfigNode::kindName(have)));
        }
        if (last) {
            // Replaces the node as a whole, tag included; a mapping is not merged with the one it
            // replaces.
            it->second = value;
        } else if (have == ConfigNode::Kind::Null) {
            // A key with nothing after it was read as null, and becomes a mapping once something
            // is set below it.
            it->second = ConfigNode::map();
        }
        node = &it->second;
    }
    // Reached only when every step of the path has fitted.
    root_ = std::move(copy);
    return {};
}

}  // namespace pw
