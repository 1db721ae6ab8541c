// Keeps a library target valid while its folders have no unit yet.
namespace velmo_empty_unit {}
