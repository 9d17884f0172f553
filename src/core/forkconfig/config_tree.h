#pragma once

#include "common/error.h"

#include <QString>
#include <QtGlobal>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace pw {

// A YAML document as a plain tree: mappings with text keys, lists and typed
// scalars. Aliases are expanded when read, so every place of use holds its
// own copy.
class ConfigNode {
  public:
    enum class Kind { Null, Bool, Int, Float, Text, Map, List };

    ConfigNode() = default;
    static ConfigNode null() { return {}; }
    static ConfigNode boolean(bool v);
    static ConfigNode integer(qint64 v);
    static ConfigNode number(double v);
    static ConfigNode text(const QString& v);
    static ConfigNode map();
    static ConfigNode list();

    Kind kind() const { return kind_; }
    bool isMap() const { return kind_ == Kind::Map; }
    // The kind's name as shown in type errors.
    static QString kindName(Kind kind);

    bool boolValue() const { return b_; }
    qint64 intValue() const { return i_; }
    double floatValue() const { return f_; }
    const QString& textValue() const { return s_; }
    // The value in its usual text form (2 -> "2", true -> "true").
    QString toText() const;

    // A tag kept for writing back: "set" for !!set, "binary" for !!binary,
    // "!name" for a local tag, the whole URI for any other.
    const QString& tag() const { return tag_; }
    void setTag(const QString& tag) { tag_ = tag; }

    // Text read from a plain scalar of a kind this tree does not model (a
    // date, an integer beyond 64 bits): written back plain, as it was, so the
    // client reads what it read before.
    static ConfigNode plainText(const QString& v);
    bool isPlainText() const { return plain_; }

    // Keys of a mapping that were plain scalars of another kind than text
    // (8447:, true:, 1:30:): written back plain, so they keep their kind.
    std::set<QString>& plainKeys() { return plainKeys_; }
    const std::set<QString>& plainKeys() const { return plainKeys_; }

    std::map<QString, ConfigNode>& entries() { return map_; }
    const std::map<QString, ConfigNode>& entries() const { return map_; }
    std::vector<ConfigNode>& items() { return list_; }
    const std::vector<ConfigNode>& items() const { return list_; }

    bool operator==(const ConfigNode& o) const;

  private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    qint64 i_ = 0;
    double f_ = 0;
    QString s_;
    QString tag_;
    bool plain_ = false;
    std::set<QString> plainKeys_;
    std::map<QString, ConfigNode> map_;
    std::vector<ConfigNode> list_;
};

// The configuration tree with dotted-key access ("harvester.port").
class ConfigTree {
  public:
    ConfigTree() : root_(ConfigNode::map()) {}

    // Parses YAML text; the top must be a mapping (or empty). Plain scalars
    // resolve as the fork clients' YAML 1.1 loader resolves them. An alias
    // that contains itself, or aliases that expand beyond kMaxNodes nodes,
    // are refused.
    static Result<ConfigTree> parse(const QByteArray& yaml);
    static constexpr int kMaxNodes = 200000;
    static constexpr int kMaxDepth = 100;
    // YAML text: keys sorted, four-space indent, no comments, aliases written
    // out, and text that a YAML 1.1 or 1.2 loader would read as another kind
    // quoted.
    QByteArray toYaml() const;

    const ConfigNode* find(const QString& dottedKey) const;
    bool exists(const QString& dottedKey) const { return find(dottedKey) != nullptr; }
    QString getString(const QString& dottedKey) const;
    qint64 getInt(const QString& dottedKey) const;
    bool getBool(const QString& dottedKey) const;

    // Sets a value under the strict rule: a value whose kind differs from the
    // one already there is refused ("incorrect types at key …") and the tree
    // stays unchanged.
    Error set(const QString& dottedKey, const ConfigNode& value);

    const ConfigNode& root() const { return root_; }
    bool operator==(const ConfigTree& o) const { return root_ == o.root_; }

  private:
    ConfigNode root_;
};

// How a plain (unquoted, untagged) YAML scalar reads under YAML 1.1, the
// rules of the loader the fork clients use.
ConfigNode resolvePlainScalar(const QString& text);
// True when a YAML 1.1 or 1.2 loader would read `text`, written plain, as
// anything but that text.
bool needsQuotes(const QString& text);

}  // namespace pw
