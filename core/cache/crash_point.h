#pragma once
// Points at which a test build can kill the process, to prove that the cache files survive a
// SIGKILL anywhere. Compiled in only with the CMake option ORVO_CRASH_POINTS; elsewhere they are
// nothing. The environment variable ORVO_CORE_CRASH_AT names the point ("flush", "segment",
// "cut", "rename"), optionally with the occurrence that kills ("segment:2"; default the first).

#ifdef ORVO_CRASH_POINTS
void crash_point(const char* name);
#else
inline void crash_point(const char*) {}
#endif
