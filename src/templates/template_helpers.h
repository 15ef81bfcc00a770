// The product's template helpers ({{TOJSON2 x}}, {{PAD text,5}}, ...), by name.
#pragma once

#include "text/mustache.h"

namespace rz::templates {

// The helper set every rendering uses, made once.
const text::MustacheHelpers& TemplateHelpers();

}  // namespace rz::templates
