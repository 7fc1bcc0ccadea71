// The project's strict JSON module: a pull reader with exact error texts
// (json_reader.h), a writer with shortest float forms (json_writer.h), generic
// values (json_value.h) and typed records declared once for both directions
// (json_record.h). Include this header to get all four.
#pragma once

#include "json_reader.h"
#include "json_record.h"
#include "json_value.h"
#include "json_writer.h"
