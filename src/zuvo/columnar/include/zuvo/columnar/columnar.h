#pragma once
// The column encodings in one include.

#include "zuvo/columnar/any_rle.h"
#include "zuvo/columnar/bool_rle.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/columnar/column_container.h"
#include "zuvo/columnar/delta_of_delta.h"
#include "zuvo/columnar/delta_rle.h"
#include "zuvo/columnar/error.h"
