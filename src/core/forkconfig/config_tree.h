#pragma once

#include "common/error.h"

#include <QString>
#include <QtGlobal>

#include <map>
#include <memory>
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

    // A tag kept for writing back ("set" for !!set).
    const QString& tag() const { return tag_; }
    void setTag(const QString& tag) { tag_ = tag; }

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
    std::map<QString, ConfigNode> map_;
    std::vector<ConfigNode> list_;
};

// The configuration tree with dotted-key access ("harvester.port").
class ConfigTree {
  public:
    ConfigTree() : root_(ConfigNode::map()) {}

    // Parses YAML text; the top must be a mapping (or empty).
    static Result<ConfigTree> parse(const QByteArray& yaml);
    // YAML text: keys sorted, four-space indent, no comments, aliases written
    // out, and text that would read back as another kind quoted.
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

// How a plain (unquoted, untagged) YAML scalar reads.
ConfigNode resolvePlainScalar(const QString& text);

}  // namespace pw
