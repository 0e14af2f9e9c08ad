#pragma once
// The engine's shared vocabulary in one include.

#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/frontiers.h"
#include "zuvo/common/id.h"
#include "zuvo/common/internal_string.h"
#include "zuvo/common/result.h"
#include "zuvo/common/value.h"
#include "zuvo/common/version_vector.h"
