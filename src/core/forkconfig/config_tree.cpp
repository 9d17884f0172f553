#include "forkconfig/config_tree.h"

#include <yaml-cpp/yaml.h>

#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <limits>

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
    return QString();
}

namespace {

// Shortest text that reads back as the same double, always with a fraction
// or exponent so that it never reads back as an integer.
QString formatFloat(double v) {
    if (std::isnan(v)) return QStringLiteral(".nan");
    if (std::isinf(v)) return v > 0 ? QStringLiteral(".inf") : QStringLiteral("-.inf");
    char buf[64];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    QString s = QString::fromLatin1(buf, ptr - buf);
    if (!s.contains(QChar('.')) && !s.contains(QChar('e')) && !s.contains(QChar('E')))
        s += QStringLiteral(".0");
    return s;
}

}  // namespace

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
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return b_ == o.b_;
        case Kind::Int:
            return i_ == o.i_;
        case Kind::Float:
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

ConfigNode resolvePlainScalar(const QString& text) {
    static const QRegularExpression intRe(QStringLiteral("^[-+]?[0-9]+$"));
    static const QRegularExpression hexRe(QStringLiteral("^0x[0-9a-fA-F]+$"));
    static const QRegularExpression octRe(QStringLiteral("^0o[0-7]+$"));
    static const QRegularExpression floatRe(
        QStringLiteral("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$"));
    if (text.isEmpty() || text == QLatin1String("~") || text == QLatin1String("null") ||
        text == QLatin1String("Null") || text == QLatin1String("NULL"))
        return ConfigNode::null();
    if (text == QLatin1String("true") || text == QLatin1String("True") ||
        text == QLatin1String("TRUE"))
        return ConfigNode::boolean(true);
    if (text == QLatin1String("false") || text == QLatin1String("False") ||
        text == QLatin1String("FALSE"))
        return ConfigNode::boolean(false);
    bool ok = false;
    if (intRe.match(text).hasMatch()) {
        const qint64 v = text.toLongLong(&ok, 10);
        if (ok) return ConfigNode::integer(v);
    }
    if (hexRe.match(text).hasMatch()) {
        const qint64 v = text.mid(2).toLongLong(&ok, 16);
        if (ok) return ConfigNode::integer(v);
    }
    if (octRe.match(text).hasMatch()) {
        const qint64 v = text.mid(2).toLongLong(&ok, 8);
        if (ok) return ConfigNode::integer(v);
    }
    if (floatRe.match(text).hasMatch()) {
        const QByteArray latin = text.toLatin1();
        double v = 0;
        const char* first = latin.constData();
        if (*first == '+') ++first;
        const auto [ptr, ec] = std::from_chars(first, latin.constData() + latin.size(), v);
        if (ec == std::errc()) return ConfigNode::number(v);
    }
    const QString lower = text.toLower();
    if (lower == QLatin1String(".inf") || lower == QLatin1String("+.inf"))
        return ConfigNode::number(std::numeric_limits<double>::infinity());
    if (lower == QLatin1String("-.inf"))
        return ConfigNode::number(-std::numeric_limits<double>::infinity());
    if (lower == QLatin1String(".nan"))
        return ConfigNode::number(std::numeric_limits<double>::quiet_NaN());
    return ConfigNode::text(text);
}

namespace {

constexpr const char* kYamlTagPrefix = "tag:yaml.org,2002:";

ConfigNode fromYaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return ConfigNode::null();
        case YAML::NodeType::Scalar: {
            const QString value = QString::fromStdString(node.Scalar());
            const std::string& tag = node.Tag();
            if (tag == "!" || tag == std::string(kYamlTagPrefix) + "str")
                return ConfigNode::text(value);
            if (tag == std::string(kYamlTagPrefix) + "bool" ||
                tag == std::string(kYamlTagPrefix) + "int" ||
                tag == std::string(kYamlTagPrefix) + "float" || tag == "?" || tag.empty())
                return resolvePlainScalar(value);
            return ConfigNode::text(value);
        }
        case YAML::NodeType::Sequence: {
            ConfigNode list = ConfigNode::list();
            for (const YAML::Node& item : node)
                list.items().push_back(fromYaml(item));
            return list;
        }
        case YAML::NodeType::Map: {
            ConfigNode map = ConfigNode::map();
            if (node.Tag() == std::string(kYamlTagPrefix) + "set")
                map.setTag(QStringLiteral("set"));
            for (const auto& kv : node)
                map.entries()[QString::fromStdString(kv.first.as<std::string>())] =
                    fromYaml(kv.second);
            return map;
        }
    }
    return ConfigNode::null();
}

void emitText(YAML::Emitter& out, const QString& s) {
    // yaml-cpp drops the quotes that kept "8" or "true" text; put them back.
    const bool ambiguous = resolvePlainScalar(s).kind() != ConfigNode::Kind::Text;
    if (ambiguous) out << YAML::DoubleQuoted;
    out << s.toStdString();
}

void emitNode(YAML::Emitter& out, const ConfigNode& node) {
    switch (node.kind()) {
        case ConfigNode::Kind::Null:
            out << YAML::Null;
            break;
        case ConfigNode::Kind::Bool:
            out << (node.boolValue() ? "true" : "false");
            break;
        case ConfigNode::Kind::Int:
            out << node.intValue();
            break;
        case ConfigNode::Kind::Float:
            out << formatFloat(node.floatValue()).toStdString();
            break;
        case ConfigNode::Kind::Text:
            emitText(out, node.textValue());
            break;
        case ConfigNode::Kind::List:
            if (node.items().empty()) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const ConfigNode& item : node.items())
                emitNode(out, item);
            out << YAML::EndSeq;
            break;
        case ConfigNode::Kind::Map:
            if (!node.tag().isEmpty()) out << YAML::SecondaryTag(node.tag().toStdString());
            if (node.entries().empty()) out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto& [key, value] : node.entries()) {  // std::map: sorted keys
                out << YAML::Key;
                emitText(out, key);
                out << YAML::Value;
                emitNode(out, value);
            }
            out << YAML::EndMap;
            break;
    }
}

QStringList splitKey(const QString& dottedKey) {
    return dottedKey.split(QChar('.'));
}

}  // namespace

Result<ConfigTree> ConfigTree::parse(const QByteArray& yaml) {
    ConfigTree tree;
    try {
        const YAML::Node doc = YAML::Load(yaml.toStdString());
        if (doc.IsNull() || !doc.IsDefined()) return {tree, {}};
        if (!doc.IsMap())
            return {tree, Error(QStringLiteral("the top of the file is not a mapping"))};
        tree.root_ = fromYaml(doc);
    } catch (const YAML::Exception& e) {
        return {ConfigTree(), Error(QString::fromStdString(e.what()))};
    }
    return {tree, {}};
}

QByteArray ConfigTree::toYaml() const {
    YAML::Emitter out;
    out.SetIndent(4);
    emitNode(out, root_);
    QByteArray text(out.c_str(), static_cast<qsizetype>(out.size()));
    if (!text.endsWith('\n')) text += '\n';
    return text;
}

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
    return n ? n->toText() : QString();
}

qint64 ConfigTree::getInt(const QString& dottedKey) const {
    const ConfigNode* n = find(dottedKey);
    if (!n) return 0;
    if (n->kind() == ConfigNode::Kind::Int) return n->intValue();
    if (n->kind() == ConfigNode::Kind::Float) {
        const double f = n->floatValue();
        return std::isfinite(f) ? static_cast<qint64>(std::trunc(f)) : 0;
    }
    bool ok = false;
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
    if (n->kind() != ConfigNode::Kind::Text) return false;
    static const QStringList truths{"1", "t", "T", "true", "TRUE", "True"};
    return truths.contains(n->textValue());
}

Error ConfigTree::set(const QString& dottedKey, const ConfigNode& value) {
    const QStringList parts = splitKey(dottedKey);
    ConfigNode copy = root_;
    ConfigNode* node = &copy;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        auto& entries = node->entries();
        auto it = entries.find(parts[i]);
        if (it == entries.end()) {
            it = entries.emplace(parts[i], last ? value : ConfigNode::map()).first;
            node = &it->second;
            continue;
        }
        const ConfigNode& want = last ? value : ConfigNode::map();
        const ConfigNode::Kind have = it->second.kind();
        if (have != want.kind() && have != ConfigNode::Kind::Null) {
            return Error(QStringLiteral("incorrect types at key %1, type %2 != %3")
                             .arg(parts.mid(0, i + 1).join(QChar('.')),
                                  ConfigNode::kindName(want.kind()), ConfigNode::kindName(have)));
        }
        if (last) {
            it->second = value;
        } else if (have == ConfigNode::Kind::Null) {
            it->second = ConfigNode::map();
        }
        node = &it->second;
    }
    root_ = std::move(copy);
    return {};
}

}  // namespace pw
