// Superobject nodes: scalar reads, members, paths and arrays.
#include "common/values/super_object.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "common/exceptions.h"
#include "common/fork_safety.h"
#include "common/text/c_locale.h"
#include "common/values/json_writer.h"
#include "common/values/nesting.h"

namespace rz {
namespace {

// Indexes the table by the enum's integer value, so the ten entries must follow the order of
// SuperType's values for error messages to name the right type.
const char* TypeName(SuperType type) {
  static const char* const kNames[] = {"stNull",  "stBoolean", "stDouble", "stCurrency", "stInt",
                                       "stObject", "stArray",  "stString", "stMethod", "stBigInt"};
  return kNames[static_cast<int>(type)];
}

// One step of a path: a member name, then any number of [index] parts.
struct PathStep {
  // The text before any "[" or "."; it may be empty, as in "a..b" or a trailing ".".
  std::string_view name;
  // The bracketed indexes in the order written, so "b[2][0]" means item 0 of item 2 of member b.
  std::vector<size_t> indexes;
  // False only for a step made of brackets alone, which then indexes the node reached so far.
  bool hasName = true;
};

// Splits "a.b[2][0]" into the steps {a} and {b, [2, 0]}, and "[2]" into one nameless step. Never
// returns an empty list: "" gives one step with an empty name. Throws on a missing "]", a
// non-digit index, or anything other than "." after a "]", as in "a[1]x".
std::vector<PathStep> SplitPath(std::string_view path) {
  std::vector<PathStep> steps;
  size_t i = 0;
  while (true) {
    PathStep step;
    size_t start = i;
    while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
    step.name = path.substr(start, i - start);
    while (i < path.size() && path[i] == '[') {
      size_t close = path.find(']', i);
      size_t index = 0;
      // Without a "]" an error result is made up, so the single check below throws for every
      // malformed index. The check also requires every character between the brackets to be a
      // digit, so "[]", "[1x]" and "[-1]" throw, and so does an index too large for size_t.
      auto result = close == std::string_view::npos ? std::from_chars_result{path.data() + i, std::errc::invalid_argument}
                                                    : std::from_chars(path.data() + i + 1, path.data() + close, index);
      if (result.ec != std::errc() || result.ptr != path.data() + close)
        throw EPelkException("Invalid path " + std::string(path));
      step.indexes.push_back(index);
      i = close + 1;
    }
    // "[2]" alone indexes the node itself.
    step.hasName = !(step.name.empty() && !step.indexes.empty());
    steps.push_back(step);
    // A path that ends just after a step returns here; a trailing "." instead yields one more step
    // with an empty name.
    if (i == path.size()) return steps;
    if (path[i] != '.') throw EPelkException("Invalid path " + std::string(path));
    ++i;
  }
}

// The order of two integers' decimal texts (an optional "-", no leading zeros): by sign, then by
// length, then digit by digit.
int CompareIntegerTexts(std::string_view a, std::string_view b) {
  // Assumes canonical texts: no "+" and no leading zeros. Example: "-12" against "-9" are both
  // negative, and length 3 > 2 gives 1, which negated gives -1, so -12 < -9.
  bool negativeA = !a.empty() && a.front() == '-', negativeB = !b.empty() && b.front() == '-';
  if (negativeA != negativeB) return negativeA ? -1 : 1;
  int order = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : (a < b ? -1 : a > b ? 1 : 0);
  return negativeA ? -order : order;
}

}  // namespace

// One empty Contents shared by every caller and never changed, returned by reference.
const SuperObject::Contents& SuperObject::NoContents() noexcept {
  static constinit ForkSafeLazy<const Contents> none;  // read by threads running at exit too
  return none.Get();
}

SuperObjectPtr SuperObject::NewNull() { return std::make_shared<SuperObject>(SuperType::Null); }
SuperObjectPtr SuperObject::NewObject() { return std::make_shared<SuperObject>(SuperType::Object); }
SuperObjectPtr SuperObject::NewArray() { return std::make_shared<SuperObject>(SuperType::Array); }
SuperObjectPtr SuperObject::NewMethod() { return std::make_shared<SuperObject>(SuperType::Method); }

SuperObjectPtr SuperObject::NewBoolean(bool value) {
  auto node = std::make_shared<SuperObject>(SuperType::Boolean);
  node->boolean_ = value;
  return node;
}

SuperObjectPtr SuperObject::NewInteger(int64_t value) {
  auto node = std::make_shared<SuperObject>(SuperType::Integer);
  node->integer_ = value;
  return node;
}

SuperObjectPtr SuperObject::NewDouble(double value) {
  auto node = std::make_shared<SuperObject>(SuperType::Double);
  node->double_ = value;
  return node;
}

// The value arrives already multiplied by 10,000: 1.5 is passed as 15000.
SuperObjectPtr SuperObject::NewCurrencyScaled(int64_t scaled) {
  auto node = std::make_shared<SuperObject>(SuperType::Currency);
  node->integer_ = scaled;
  return node;
}

SuperObjectPtr SuperObject::NewString(std::string utf8) {
  auto node = std::make_shared<SuperObject>(SuperType::String);
  node->text_ = std::move(utf8);
  return node;
}

// The digits are kept as text: AppendJson writes them unquoted and Compare orders them with
// CompareIntegerTexts, so they should be a plain decimal integer.
SuperObjectPtr SuperObject::NewBigInteger(std::string digits) {
  auto node = std::make_shared<SuperObject>(SuperType::BigInteger);
  node->text_ = std::move(digits);
  return node;
}

// Example message: "SetMember expects a stObject, not a stArray".
void SuperObject::Require(SuperType type, const char* operation) const {
  if (type_ != type)
    throw EPelkException(std::string(operation) + " expects a " + TypeName(type) + ", not a " + TypeName(type_));
}

// Strings count as true only when they are exactly "true" or "1", so "TRUE" and "yes" are false. A
// NaN double is true because it compares unequal to 0. Null, Method, Object and Array are false
// whatever they hold.
bool SuperObject::AsBoolean() const noexcept {
  switch (type_) {
    case SuperType::Boolean:
      return boolean_;
    case SuperType::Integer:
    case SuperType::Currency:
      return integer_ != 0;
    case SuperType::Double:
      return double_ != 0.0;
    case SuperType::String:
      return text_ == "true" || text_ == "1";
    case SuperType::BigInteger:
      return true;  // never zero
    default:
      return false;
  }
}

int64_t SuperObject::AsInteger() const noexcept {
  switch (type_) {
    case SuperType::Boolean:
      return boolean_ ? 1 : 0;
    case SuperType::Integer:
      return integer_;
    case SuperType::Currency:
      return integer_ / 10000;
    case SuperType::Double:
      return std::isfinite(double_) && std::fabs(double_) < 9.2e18 ? static_cast<int64_t>(double_) : 0;
    case SuperType::String: {
      int64_t value = 0;
      std::from_chars(text_.data(), text_.data() + text_.size(), value);
      return value;
    }
    default:
      return 0;
  }
}

// Currency 15000 gives 1.5. Boolean and Integer go through AsInteger, and containers, Null and
// Method end up as 0.0.
double SuperObject::AsDouble() const noexcept {
  switch (type_) {
    case SuperType::Double:
      return double_;
    case SuperType::Currency:
      return static_cast<double>(integer_) / 10000.0;
    case SuperType::String:
    case SuperType::BigInteger:
      return LeadingDouble(text_.c_str());
    default:
      return static_cast<double>(AsInteger());
  }
}

// Strings come back without quotes and Null as empty text; every other type is its JSON, so true
// gives "true" and an array gives its bracketed text.
std::string SuperObject::AsString() const {
  if (type_ == SuperType::String) return text_;
  if (type_ == SuperType::Null) return std::string();
  return AsJson();
}

// Appends the same text AsString returns, without building a temporary string.
void SuperObject::AppendString(std::string& out) const {
  if (type_ == SuperType::String) out += text_;
  else if (type_ != SuperType::Null) AppendJson(out);
}

// Each call holds a NestingGuard, so nesting beyond kMaxNestingDepth, or a cycle, throws
// ENestingTooDeep and leaves out partly written. Method nodes and null entries are written as
// null, and big integers as their raw digits.
void SuperObject::AppendJson(std::string& out) const {
  NestingGuard nesting;  // also ends a node that holds itself
  switch (type_) {
    case SuperType::Null:
    case SuperType::Method:
      out.append("null");
      break;
    case SuperType::Boolean:
      out.append(boolean_ ? "true" : "false");
      break;
    case SuperType::Integer:
      AppendJsonInteger(out, integer_);
      break;
    case SuperType::Currency:
      AppendCurrency(out, integer_);
      break;
    case SuperType::Double:
      AppendJsonDouble(out, double_);
      break;
    case SuperType::String:
      AppendJsonString(out, text_);
      break;
    case SuperType::BigInteger:
      out.append(text_);
      break;
    case SuperType::Array:
      out.push_back('[');
      for (size_t i = 0; i < View().values.size(); ++i) {
        const SuperObjectPtr& value = View().values[i];
        if (i) out.push_back(',');
        if (value) value->AppendJson(out);
        else out.append("null");
      }
      out.push_back(']');
      break;
    case SuperType::Object:
      out.push_back('{');
      // names and values are parallel vectors: the name at i belongs to the value at i, and
      // members are written in insertion order.
      for (size_t i = 0; i < View().values.size(); ++i) {
        const SuperObjectPtr& value = View().values[i];
        if (i) out.push_back(',');
        AppendJsonString(out, View().names.Get()[i]);
        out.push_back(':');
        if (value) value->AppendJson(out);
        else out.append("null");
      }
      out.push_back('}');
      break;
  }
}

std::string SuperObject::AsJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

// A null pointer gives "null".
std::string SuperObject::JsonOf(const SuperObjectPtr& value) { return value ? value->AsJson() : "null"; }

// The lookup is case sensitive and returns the first match. A member stored with a null value also
// gives nullptr, just like a missing member; HasMember tells the two apart.
SuperObjectPtr SuperObject::Member(std::string_view name) const {
  if (type_ != SuperType::Object) return nullptr;
  const Contents& contents = View();
  size_t position = contents.index.Find(contents.names.Get(), name, false);
  return position == NameIndex::kNone ? nullptr : contents.values[position];
}

bool SuperObject::HasMember(std::string_view name) const {
  return type_ == SuperType::Object && View().index.Find(View().names.Get(), name, false) != NameIndex::kNone;
}

// An existing name keeps its position and only its value is replaced. A new name is appended; Edit
// is given the new size so that copying a shared name list reserves room for it. The index catches
// up with the new name on the next Find.
void SuperObject::SetMember(std::string_view name, SuperObjectPtr value) {
  Require(SuperType::Object, "SetMember");
  Contents& contents = Change();
  size_t position = contents.index.Find(contents.names.Get(), name, false);
  if (position != NameIndex::kNone) {
    contents.values[position] = std::move(value);
    return;
  }
  contents.names.Edit(contents.values.size() + 1).emplace_back(name);
  contents.values.push_back(std::move(value));
}

// Edit makes the name list this object's alone before the erase, so objects sharing it keep their
// names. The index is reset because every later position shifts down by one and its table would
// point at the wrong names.
bool SuperObject::DeleteMember(std::string_view name) {
  if (type_ != SuperType::Object) return false;
  Contents& contents = Own();
  size_t position = contents.index.Find(contents.names.Get(), name, false);
  if (position == NameIndex::kNone) return false;
  NoteChange(contents);
  std::vector<std::string>& names = contents.names.Edit();
  names.erase(names.begin() + static_cast<ptrdiff_t>(position));
  contents.values.erase(contents.values.begin() + static_cast<ptrdiff_t>(position));
  contents.index.Reset();
  return true;
}

// Both nodes must be objects that hold contents; the list is shared only when the names are equal
// and in the same order.
bool SuperObject::ShareMemberNamesWith(const SuperObject& other) {
  return type_ == SuperType::Object && other.type_ == SuperType::Object && contents_ && other.contents_ &&
         contents_->names.ShareWith(other.contents_->names);
}

// "a.b[1]" takes member a, then member b, then item 1. A missing member, an index on a non-array,
// an index out of range or a null item gives nullptr. current keeps each node alive while the walk
// goes on.
SuperObjectPtr SuperObject::O(std::string_view path) const {
  const SuperObject* node = this;
  SuperObjectPtr current;
  for (const PathStep& step : SplitPath(path)) {
    if (step.hasName) {
      current = node->Member(step.name);
      if (!current) return nullptr;
      node = current.get();
    }
    for (size_t index : step.indexes) {
      if (node->type_ != SuperType::Array || index >= node->View().values.size()) return nullptr;
      current = node->View().values[index];
      if (!current) return nullptr;
      node = current.get();
    }
  }
  return current;
}

// Missing members on the way are created: an array when the step has indexes, else an object.
// Example: on an empty object, SetO("a.b[0]", v) makes a an object and b an array, then appends v
// as item 0. An index equal to the array's size appends, a larger one throws, and an existing node
// of the wrong type throws through Require.
void SuperObject::SetO(std::string_view path, SuperObjectPtr value) {
  std::vector<PathStep> steps = SplitPath(path);
  // A value set deep below changes this object as a whole as well.
  if (contents_) NoteChange(*contents_);
  SuperObject* node = this;
  for (size_t s = 0; s < steps.size(); ++s) {
    const PathStep& step = steps[s];
    bool lastStep = s + 1 == steps.size();
    if (step.hasName) {
      if (lastStep && step.indexes.empty()) {
        node->SetMember(step.name, std::move(value));
        return;
      }
      SuperObjectPtr next = node->Member(step.name);
      if (!next) {
        next = step.indexes.empty() ? NewObject() : NewArray();
        node->SetMember(step.name, next);
      }
      node = next.get();
    }
    for (size_t i = 0; i < step.indexes.size(); ++i) {
      size_t index = step.indexes[i];
      node->Require(SuperType::Array, "SetO");
      if (lastStep && i + 1 == step.indexes.size()) {
        node->SetItem(index, std::move(value));
        return;
      }
      // A missing or null item on the way is filled with a new object.
      if (index >= node->View().values.size() || !node->View().values[index]) node->SetItem(index, NewObject());
      node = node->View().values[index].get();
    }
  }
}

std::string SuperObject::S(std::string_view path) const {
  SuperObjectPtr value = O(path);
  return value ? value->AsString() : std::string();
}

int64_t SuperObject::I(std::string_view path) const {
  SuperObjectPtr value = O(path);
  return value ? value->AsInteger() : 0;
}

double SuperObject::D(std::string_view path) const {
  SuperObjectPtr value = O(path);
  return value ? value->AsDouble() : 0.0;
}

bool SuperObject::B(std::string_view path) const {
  SuperObjectPtr value = O(path);
  return value && value->AsBoolean();
}

void SuperObject::Append(SuperObjectPtr value) {
  Require(SuperType::Array, "Append");
  Change().values.push_back(std::move(value));
}

// An index equal to the size appends: with 3 items, SetItem(3) appends and SetItem(4) throws.
void SuperObject::SetItem(size_t index, SuperObjectPtr value) {
  Require(SuperType::Array, "SetItem");
  std::vector<SuperObjectPtr>& values = Change().values;
  if (index == values.size()) values.push_back(std::move(value));
  else if (index < values.size()) values[index] = std::move(value);
  else throw EPelkException("Out of range array index " + std::to_string(index));
}

// The later items shift down one place.
void SuperObject::DeleteItem(size_t index) {
  Require(SuperType::Array, "DeleteItem");
  std::vector<SuperObjectPtr>& values = Change().values;
  if (index >= values.size()) throw EPelkException("Out of range array index " + std::to_string(index));
  values.erase(values.begin() + static_cast<ptrdiff_t>(index));
}

// An integral scalar's decimal text.
std::string SuperObject::IntegerText(const SuperObject& value) {
  // A big integer's text is used as it is; any other type goes through AsInteger, so true gives
  // "1".
  return value.type_ == SuperType::BigInteger ? value.text_ : std::to_string(value.AsInteger());
}

// Booleans, integers and big integers compare exactly, through texts when a big integer is
// involved. Any double or currency on either side makes both sides doubles, and a NaN difference
// counts as equal. A scalar against a string compares their AsString texts byte by byte, so 10
// against "9" gives -1. Null, Method, Object and Array give nullopt.
std::optional<int> SuperObject::Compare(const SuperObject& other) const {
  auto isScalar = [](SuperType type) {
    return type == SuperType::Boolean || type == SuperType::Double || type == SuperType::Currency ||
           type == SuperType::Integer || type == SuperType::BigInteger;
  };
  auto sign = [](auto difference) { return difference < 0 ? -1 : difference > 0 ? 1 : 0; };
  bool scalar = isScalar(type_), otherScalar = isScalar(other.type_);
  if ((scalar || type_ == SuperType::String) && (otherScalar || other.type_ == SuperType::String)) {
    if (scalar && otherScalar) {
      bool integral = type_ != SuperType::Double && type_ != SuperType::Currency &&
                      other.type_ != SuperType::Double && other.type_ != SuperType::Currency;
      if (integral && (type_ == SuperType::BigInteger || other.type_ == SuperType::BigInteger))
        return CompareIntegerTexts(IntegerText(*this), IntegerText(other));
      if (integral) {
        int64_t a = AsInteger(), b = other.AsInteger();
        return a < b ? -1 : a > b ? 1 : 0;
      }
      return sign(AsDouble() - other.AsDouble());
    }
    return sign(AsString().compare(other.AsString()));
  }
  return std::nullopt;
}

// Builds a deep copy under a NestingGuard, so a cycle throws. The names are copied by sharing the
// SharedNames vector, which is copied on its first change; every value is cloned on its own.
SuperObjectPtr SuperObject::Clone() const {
  NestingGuard nesting;
  auto copy = std::make_shared<SuperObject>(type_);
  copy->integer_ = integer_;
  if (type_ == SuperType::Double) copy->double_ = double_;
  if (type_ == SuperType::Boolean) copy->boolean_ = boolean_;
  copy->text_ = text_;
  if (contents_) {
    Contents& copied = copy->Own();
    copied.names = contents_->names;
    copied.values.reserve(contents_->values.size());
    for (const SuperObjectPtr& value : contents_->values) copied.values.push_back(value ? value->Clone() : nullptr);
  }
  return copy;
}

SuperObject::~SuperObject() {
  // The containers that only this node holds are freed a level at a time, from a list, so that
  // freeing deeply nested values never recurses (paths such as "a.a.a..." nest without a bound).
  if (!contents_) return;
  // Only a child whose container this node alone holds is taken out; children shared elsewhere
  // just lose one owner.
  auto soleContainer = [](const SuperObjectPtr& value) { return value && value->contents_ && value.use_count() == 1; };
  // Nodes with no such child, such as leaves and flat objects, return here without allocating.
  if (std::none_of(contents_->values.begin(), contents_->values.end(), soleContainer)) return;
  try {
    std::vector<SuperObjectPtr> pending;
    auto takeContainers = [&](std::vector<SuperObjectPtr>& values) {
      for (SuperObjectPtr& value : values)
        if (soleContainer(value)) pending.push_back(std::move(value));
    };
    takeContainers(contents_->values);
    while (!pending.empty()) {
      SuperObjectPtr next = std::move(pending.back());
      pending.pop_back();
      // Moving a child out leaves a null pointer in its parent. So when next is released at the
      // end of this iteration, its own destructor finds no sole container at 692 and returns, and
      // the depth never grows the stack.
      takeContainers(next->contents_->values);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the list: what is left is freed the ordinary way.
  }
}

}  // namespace rz
