// Our JSON text: compact, UTF-8 kept as it is, numbers in their shortest exact form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/values/variant.h"

namespace rz {

// A JSON string literal: quotes, backslashes and control characters escaped (\n, \r, \t, \b, \f,
// else \u00xx in lower case); every other byte, UTF-8 included, written as it is.
void AppendJsonString(std::string& out, std::string_view text);
// A member's name and its colon, after a comma unless it is the first member: ,"name":
void AppendJsonMemberName(std::string& out, std::string_view name, bool first);
// The string's content without the quotes.
void AppendJsonStringContent(std::string& out, std::string_view text);
// The shortest text that reads back as the same double, in Python's repr layout (1.0, 2.5,
// 1e+16, 1e-05). Not-a-number and the infinities have no JSON form and are written as null.
void AppendJsonDouble(std::string& out, double value);
void AppendJsonInteger(std::string& out, int64_t value);
void AppendJsonUnsigned(std::string& out, uint64_t value);
// A currency value (scaled by 10,000) as a number with at most four decimals and no trailing zero.
void AppendCurrency(std::string& out, int64_t scaled);
// A date-time as ISO 8601 text "YYYY-MM-DDThh:mm:ss", with ".mmm" when it has milliseconds.
void AppendIsoDateTime(std::string& out, DateTimeValue value);

// The JSON of a variant: empty and null give null, texts strings, dates ISO strings, variant
// arrays and documents their JSON.
void AppendVariantJson(std::string& out, const Variant& value);
std::string VariantToJson(const Variant& value);

// The same writers at a raw cursor, for callers that manage their own buffer: each writes at
// `at`, which must have the room given, and returns the end of what it wrote.
inline constexpr size_t kNumberRoom = 32;        // an integer or a double (or null)
inline constexpr size_t kEscapedRoomPerByte = 6;  // a byte may become \u00xx
// Long texts are escaped a chunk at a time, so that the room asked never grows with the text.
inline constexpr size_t kJsonChunk = 64 << 10;
char* WriteJsonInteger(char* at, int64_t value) noexcept;
char* WriteJsonDouble(char* at, double value) noexcept;
// The string's content escaped: room for kEscapedRoomPerByte bytes per byte of text.
char* WriteJsonStringContent(char* at, std::string_view text) noexcept;
// The string literal: room for kEscapedRoomPerByte bytes per byte of text, and two.
char* WriteJsonQuoted(char* at, std::string_view text) noexcept;
// The content of a text stored a character per 1, 2 or 4 bytes (Latin-1, UCS-2, UCS-4), escaped
// as above, written a character per unit of a layout at least as wide (the layouts of Python's
// str): room for kEscapedRoomPerByte units per character. Null at a surrogate code point, which
// has no UTF-8 form. Latin-1 into Latin-1 is WriteJsonStringContent.
uint8_t* WriteJsonUnitsContent(uint8_t* at, const uint8_t* text, size_t size) noexcept;
uint16_t* WriteJsonUnitsContent(uint16_t* at, const uint8_t* text, size_t size) noexcept;
uint16_t* WriteJsonUnitsContent(uint16_t* at, const uint16_t* text, size_t size) noexcept;
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint8_t* text, size_t size) noexcept;
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint16_t* text, size_t size) noexcept;
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint32_t* text, size_t size) noexcept;
// True when no byte of the text needs an escape.
bool HasNoEscape(std::string_view text) noexcept;
// The compact JSON text with every string made printable ASCII: "/" as "\/", and each character
// outside printable ASCII as \uXXXX (a surrogate pair above U+FFFF). The form some peers require
// of a JSON body.
std::string JsonToAsciiEscaped(std::string_view json);

// True when every byte is below 0x80 (such text is the same in UTF-8 and Latin-1).
bool IsAscii(std::string_view text) noexcept;

// The double's shortest text without JSON's null for non-finite values ("nan", "inf", "-inf").
std::string DoubleToText(double value);

}  // namespace rz
