// libcore.so is core_impl with only `create` and `destory` visible; they are marked where they are
// defined (exports.cc).
