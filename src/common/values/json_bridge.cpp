// Copies between JSON documents and superobject values.
#include "common/values/json_bridge.h"

#include <algorithm>

#include "common/text/string_array.h"
#include "common/values/nesting.h"

namespace rz {
namespace {

// Names are matched exactly, with case, whatever the document's options.
bool Passes(const KeyFilter& filter, const std::string& name) {
  return filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end();
}

SuperObjectPtr NestedSuperObject(const JsonDoc& doc, const KeyFilter& filter) {
  NestingGuard nesting;
  // Any document that is not an object, an undefined one too, becomes an array, so the type check
  // in DocVariantToSuperObject passes and an undefined document gives an empty array.
  SuperObjectPtr nested = doc.IsObject() ? SuperObject::NewObject() : SuperObject::NewArray();
  DocVariantToSuperObject(doc, nested, filter);
  return nested;
}

// One value of a document as a superobject value. Doubles and currency stay numbers in objects
// but become strings in arrays.
SuperObjectPtr ValueToSuperObject(const Variant& value, const KeyFilter& filter, bool inArray) {
  switch (value.Kind()) {
    case VariantKind::Document:
      // The same filter goes down to every level, so nested objects keep only the listed names
      // too.
      return NestedSuperObject(value.Doc(), filter);
    case VariantKind::Double:
    case VariantKind::Currency:
      return inArray ? SuperObject::NewString(value.ToText()) : SuperObject::NewDouble(value.AsDouble());
    case VariantKind::Int32:
    case VariantKind::Int64:
      return SuperObject::NewInteger(value.AsInt64());
    case VariantKind::BigInteger:
      return SuperObject::NewBigInteger(value.BigIntegerDigits());
    case VariantKind::Text:
    case VariantKind::WideText:
      return SuperObject::NewString(value.TextValue());
    case VariantKind::Boolean:
      return SuperObject::NewBoolean(value.AsBoolean());
    case VariantKind::Empty:
    case VariantKind::Null:
      return SuperObject::NewNull();
    // Any other kind is copied as its text.
    default:
      return SuperObject::NewString(value.ToText());
  }
}

// A superobject scalar as a variant; strings as `textKind`. Containers and methods are handled
// by the caller.
Variant ScalarToVariant(const SuperObject& value, VariantKind textKind) {
  switch (value.DataType()) {
    case SuperType::Boolean:
      return Variant::Boolean(value.AsBoolean());
    case SuperType::Double:
    case SuperType::Currency:
      return Variant::Double(value.AsDouble());
    case SuperType::Integer:
      return Variant::Int64(value.AsInteger());
    case SuperType::BigInteger:
      return Variant::BigInteger(std::string(value.BigIntegerDigits()));
    case SuperType::String:
      return textKind == VariantKind::Text ? Variant::Text(value.AsString()) : Variant::WideText(value.AsString());
    // Null and every other type not listed read as a null variant.
    default:
      return Variant::Null();
  }
}

}  // namespace

void DocVariantToSuperObject(const JsonDoc& doc, const SuperObjectPtr& target, const KeyFilter& filter) {
  if (doc.IsObject()) {
    if (SuperObject::TypeOf(target) != SuperType::Object)
      throw EPelkException("Bad Superobject target type. stObject expected");
    for (size_t i = 0; i < doc.Count(); ++i) {
      const std::string& name = doc.Name(i);
      if (!Passes(filter, name)) continue;
      target->SetO(name, ValueToSuperObject(doc.Value(i), filter, false));
    }
    return;
  }
  if (SuperObject::TypeOf(target) != SuperType::Array)
    throw EPelkException("Bad Superobject target type. stArray expected");
  // Array items are never dropped themselves; the filter reaches only the members of objects
  // nested in them.
  for (const Variant& item : doc.Values()) target->Append(ValueToSuperObject(item, filter, true));
}

void SuperObjectToDocVariant(const SuperObjectPtr& source, JsonDoc& target, const KeyFilter& filter) {
  // A null source leaves target untouched, with no kind set.
  if (!source) return;
  SuperType type = source->DataType();
  if (type != SuperType::Object && type != SuperType::Array)
    throw EPelkException("Unsupported source Superobject type. stObject or stArray expected");
  bool isObject = type == SuperType::Object;
  for (size_t i = 0; i < source->Items().size(); ++i) {
    const SuperObjectPtr& value = source->Items()[i];
    if (isObject && !Passes(filter, source->MemberName(i))) continue;
    SuperType valueType = SuperObject::TypeOf(value);
    // Method members have no document form and are left out.
    if (valueType == SuperType::Method) continue;
    Variant converted;
    if (valueType == SuperType::Object || valueType == SuperType::Array) {
      NestingGuard nesting;
      // Nested documents take the target's options, so case-insensitive names carry down.
      JsonDoc nested(target.Options());
      nested.InitKind(valueType == SuperType::Object ? JsonDocKind::Object : JsonDocKind::Array);
      // Objects inside an object are copied whole; inside an array the filter still applies.
      SuperObjectToDocVariant(value, nested, isObject ? KeyFilter() : filter);
      converted = Variant::Document(std::move(nested));
    } else if (value) {
      // Strings become 8-bit Text in objects and WideText in arrays.
      converted = ScalarToVariant(*value, isObject ? VariantKind::Text : VariantKind::WideText);
    } else {
      converted = Variant::Null();
    }
    // Set makes an undefined target an object and Add makes it an array; a target already of the
    // other kind throws EJsonDocError. Set also replaces an earlier member of the same name, so
    // with duplicate names the last value wins.
    if (isObject) target.Set(source->MemberName(i), std::move(converted));
    else target.Add(std::move(converted));
  }
}

std::vector<std::string> VariantToStringArray(const Variant& value) {
  std::vector<std::string> texts;
  if (value.IsDocument()) {
    const JsonDoc& doc = value.Doc();
    // Only an array document is accepted; an undefined one yields no texts.
    if (doc.IsObject()) throw EJsonDocError("ToRawUtf8DynArray expects a dvArray");
    for (const Variant& item : doc.Values()) texts.push_back(item.ToText());
  } else {
    // Non-document values go straight back from the split, which already drops empty parts.
    return SplitText(value.ToText(), ',', SplitEmpty::Drop);
  }
  // Items whose text is empty are removed after conversion, so an array ["a","","b"] gives two
  // texts.
  std::erase_if(texts, [](const std::string& text) { return text.empty(); });
  return texts;
}

}  // namespace rz
