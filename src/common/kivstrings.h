// The house's string helpers under their one old name: each concern has its own header, which
// new code includes directly; this one gathers them for the callers that use several.
#pragma once

#include "common/host_identity.h"
#include "common/string_array.h"
#include "common/text_compare.h"
#include "common/text_shape.h"
#include "common/version_compare.h"
