// The product's template helpers ({{TOJSON2 x}}, {{PAD text,5}}, ...), by name.
#pragma once

#include "common/mustache.h"

namespace rz::module {

// The helper set every rendering uses, made once.
const MustacheHelpers& TemplateHelpers();

}  // namespace rz::module
