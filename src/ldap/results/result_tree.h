// The shape of search results as a tree of named objects, written once for every kind of tree:
// the JSON document of the C++ callers and the dict that search_all hands to Python.
//
// A Tree gives:
//   Node                 a reference to one of its objects (cheap to copy)
//   Object               a new object, owned until put in place
//   Node Root()
//   Node ObjectAt(Node parent, std::string_view name)
//                        the object under name, made (or put in place of another value) when missing
//   Object NewObject(size_t members)
//   Node NodeOf(Object& object)
//   Node FindObject(Node parent, std::string_view name)
//                        the object under name, or a null node when missing or no object
//   void PutText(Node node, std::string_view name, std::string_view text, PutMode mode)
//   void PutAttribute(Node node, const LdapAttribute& attribute, const ValueRendering& rendering, PutMode mode)
//                        the attribute under its name, rendered as RenderAttribute does
//   void PutObject(Node node, std::string_view name, Object&& object)   (as PutMode::Replace)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "ldap/readable/schema_guids.h"
#include "ldap/results/ldap_result_document.h"

namespace rz::ldap {
namespace result_tree {

constexpr bool Has(LdapResultOptions options, LdapResultOption option) { return options & OptionBit(option); }

inline int CountSet(LdapResultOptions options, std::initializer_list<LdapResultOption> among) {
  int count = 0;
  for (LdapResultOption option : among) count += Has(options, option);
  return count;
}

inline std::string Joined(const std::vector<std::string>& values, char separator, bool reversed) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text.push_back(separator);
    text += values[reversed ? values.size() - 1 - i : i];
  }
  return text;
}

// Refuses the option sets that name two places for an entry, or raw values twice.
void CheckShapeOptions(LdapResultOptions options);

}  // namespace result_tree

// The object of the tree that receives `result`, made when missing.
template <class Tree>
typename Tree::Node EntryNode(Tree& tree, LdapResult& result, LdapResultOptions options) {
  using result_tree::Has;
  using result_tree::Joined;
  const std::string& name = result.ObjectName();
  if (Has(options, roObjectNameAtRoot)) return tree.ObjectAt(tree.Root(), name);
  DNComponents parts;
  if (!ParseDNComponents(name, parts, false, true)) return tree.ObjectAt(tree.Root(), name);
  if (Has(options, roCanonicalNameAtRoot) || Has(options, roWithCanonicalName))
    result.SetCanonicalNameIfEmpty(DNComponentsToCN(parts));
  if (Has(options, roObjectNameWithoutDCAtRoot)) {
    DNComponents withoutDC = parts;
    withoutDC.dc.clear();
    return tree.ObjectAt(tree.Root(), DNComponentsToCN(withoutDC));
  }
  if (Has(options, roCanonicalNameAtRoot)) return tree.ObjectAt(tree.Root(), result.CanonicalName());
  if (Has(options, roCommonNameAtRoot)) return tree.ObjectAt(tree.Root(), Joined(parts.cn, '/', true));
  typename Tree::Node at = tree.Root();
  if (!parts.dc.empty() && !Has(options, roNoDCAtRoot)) at = tree.ObjectAt(at, Joined(parts.dc, '.', false));
  for (auto level = parts.ou.rbegin(); level != parts.ou.rend(); ++level) at = tree.ObjectAt(at, *level);
  for (auto level = parts.cn.rbegin(); level != parts.cn.rend(); ++level) at = tree.ObjectAt(at, *level);
  return at;
}

// Adds every named result of `list` to the tree: under `attributeField` as an object of its
// attributes, or merged into the entry's object with "*" (a name already there keeps its
// value), or the keys alone when it is empty.
template <class Tree>
void AppendEntries(Tree& tree, LdapResultList& list, LdapResultOptions options, std::string_view attributeField,
                   std::string_view domainSid) {
  using result_tree::Has;
  result_tree::CheckShapeOptions(options);
  const GuidNamer namer = Has(options, roSddlKnownUuid) ? GuidNamer(SchemaGuidName) : GuidNamer();
  std::string sid = Has(options, roNoSddlDomainRid) ? std::string() : std::string(domainSid);
  const bool merged = attributeField == "*";
  const PutMode mode = merged ? PutMode::IfMissing : PutMode::Add;
  for (int i = 0; i < list.Count(); ++i) {
    LdapResult& result = list.Item(i);
    if (result.ObjectName().empty()) continue;
    const typename Tree::Node target = EntryNode(tree, result, options);
    if (attributeField.empty()) continue;
    const LdapAttributeList& attributes = result.Attributes();
    typename Tree::Object own;
    typename Tree::Node entry = target;
    if (!merged) {
      own = tree.NewObject(static_cast<size_t>(attributes.Count()) + 2);
      entry = tree.NodeOf(own);
    }
    if (!Has(options, roNoObjectName)) tree.PutText(entry, "objectName", result.ObjectName(), mode);
    if (Has(options, roWithCanonicalName)) tree.PutText(entry, "canonicalName", result.CanonicalName(), mode);
    if (sid.empty() && !Has(options, roNoSddlDomainRid)) sid = attributes.DomainObjectSid();
    const ValueRendering rendering{options, sid, namer};
    for (int a = 0; a < attributes.Count(); ++a) tree.PutAttribute(entry, attributes.Item(a), rendering, mode);
    if (!merged) tree.PutObject(target, attributeField, std::move(own));
  }
}

// Puts the completed values of a ranged attribute in place of what the entry's page held.
template <class Tree>
void PutCompletedAttribute(Tree& tree, LdapResult& entry, const LdapAttribute& attribute, LdapResultOptions options,
                           std::string_view attributeField, std::string_view domainSid) {
  typename Tree::Node target = EntryNode(tree, entry, options);
  if (attributeField != "*") {
    target = tree.FindObject(target, attributeField);
    if (!target) return;
  }
  const GuidNamer noNamer;
  tree.PutAttribute(target, attribute, ValueRendering{options, domainSid, noNamer}, PutMode::Replace);
}

// Where a whole paged search puts its entries, page by page.
class SearchAllSink {
 public:
  virtual ~SearchAllSink() = default;
  // Starts again with an empty object.
  virtual void Clear() = 0;
  virtual void Append(LdapResultList& page, LdapResultOptions options, std::string_view attributeField,
                      std::string_view domainSid) = 0;
  virtual void PutCompleted(LdapResult& entry, const LdapAttribute& attribute, LdapResultOptions options,
                            std::string_view attributeField, std::string_view domainSid) = 0;
  // Orders the members of the top object by their names' bytes.
  virtual void SortByName() = 0;
  // What the entries appended so far hold in the sink's own form, counted high; nothing for a
  // sink that does not count: its entries then stay counted as the pages held them.
  virtual std::optional<int64_t> HeldBytes() const { return std::nullopt; }
};

// A sink over any tree of the shape above; `Tree` adds Clear() and SortByName().
template <class Tree>
class TreeSink : public SearchAllSink {
 public:
  template <class... Args>
  explicit TreeSink(Args&&... args) : tree_(std::forward<Args>(args)...) {}
  Tree& tree() { return tree_; }

  void Clear() override { tree_.Clear(); }
  void Append(LdapResultList& page, LdapResultOptions options, std::string_view attributeField,
              std::string_view domainSid) override {
    AppendEntries(tree_, page, options, attributeField, domainSid);
  }
  void PutCompleted(LdapResult& entry, const LdapAttribute& attribute, LdapResultOptions options,
                    std::string_view attributeField, std::string_view domainSid) override {
    PutCompletedAttribute(tree_, entry, attribute, options, attributeField, domainSid);
  }
  void SortByName() override { tree_.SortByName(); }
  std::optional<int64_t> HeldBytes() const override {
    if constexpr (requires(const Tree& tree) { tree.HeldBytes(); }) return tree_.HeldBytes();
    return std::nullopt;
  }

 private:
  Tree tree_;
};

}  // namespace rz::ldap
