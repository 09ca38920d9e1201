#pragma once
// The outside logging library (libLogKeeper.so) as the pace controller sees it: `create` makes a
// logging object, which the pace controller keeps and never calls.

// The logging object. It logs nothing; it exists so that callers have an object to keep.
class CLogOutputManager {
 public:
  CLogOutputManager() = default;
  CLogOutputManager(const CLogOutputManager&) = default;
  CLogOutputManager& operator=(const CLogOutputManager&) = default;
  virtual ~CLogOutputManager() = default;
};

// The export `create`: stores the library's logging object through `out` (when not null) and
// returns it. The object belongs to the library and lives until the process ends.
using logkeeper_create_fn = CLogOutputManager* (*)(CLogOutputManager** out);
