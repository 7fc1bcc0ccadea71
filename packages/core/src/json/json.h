// The project's strict JSON module: a pull reader with exact error texts
// (json/reader.h), a writer with shortest float forms (json/writer.h), generic
// values (json/value.h) and typed records declared once for both directions
// (json/record.h). Include this header to get all four.
#pragma once

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
