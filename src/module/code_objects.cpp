#include "module/code_objects.hpp"

#include <cstring>

#include "common/globals.hpp"
#include "common/refs.hpp"

#include <opcode.h>  // after Python.h, which globals.hpp brings

namespace velmorad {

namespace {

struct CodeRow {
    StringId name;  // also the qualified name
    StringId file;
    int first_line;
    int argument_count;
    const StringId* locals;  // arguments first
    int local_count;
    StringId line_table;
};

constexpr StringId step_locals[] = {STR_self, STR_u, STR_dt, STR_y};
constexpr StringId reduce_locals[] = {STR_self, STR_state, STR__dict, STR_use_setstate};
constexpr StringId setstate_locals[] = {STR_self, STR___pyx_state};
constexpr StringId unpickle_locals[] = {STR___pyx_type, STR___pyx_checksum, STR___pyx_state,
                                        STR___pyx_result};

template <std::size_t N>
constexpr int count(const StringId (&)[N]) {
    return static_cast<int>(N);
}

// In FunctionId order.
constexpr CodeRow code_rows[FUNCTION_COUNT] = {
    {STR_step, STR_file_module, 29, 3, step_locals, count(step_locals), STR_linetable_step},
    {STR___reduce_cython__, STR_file_stringsource, 1, 1, reduce_locals, count(reduce_locals),
     STR_linetable_reduce_cython},
    {STR___setstate_cython__, STR_file_stringsource, 16, 2, setstate_locals,
     count(setstate_locals), STR_linetable_setstate_cython},
    {STR___pyx_unpickle_DelayBlock, STR_file_stringsource, 4, 3, unpickle_locals,
     count(unpickle_locals), STR_linetable_unpickle_DelayBlock},
};

// Each line table starts at the first line of its code object.
constexpr bool line_tables_match_rows() {
    for (const CodeRow& row : code_rows) {
        if (row.line_table < STR_FIRST_BYTES ||
            LINE_TABLE_FIRST_LINE[row.line_table - STR_FIRST_BYTES] != row.first_line)
            return false;
    }
    return true;
}
static_assert(line_tables_match_rows(), "src/module/strings.txt disagrees with the code objects");

// A tuple of the names, or an equal tuple made before (from `shared`).
PyObject* local_names(const CodeRow& row, PyObject* shared) {
    Ref names = Ref::steal(PyTuple_New(row.local_count));
    if (!names) return nullptr;
    for (int i = 0; i < row.local_count; ++i)
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(S(row.locals[i])));
    PyObject* kept = PyDict_SetDefault(shared, names.get(), names.get());
    return Py_XNewRef(kept);
}

// Placeholder instructions, twice as many bytes as the line table has plus
// four, rounded down to whole pairs of instruction words.  The line table
// alone gives the lines and positions, so only the first two words matter:
// RESUME, then RAISE_VARARGS 0, which needs no stack, constant or name and
// raises RuntimeError ("No active exception to reraise") when anything runs
// the code, through types.FunctionType or exec, say.  The rest stays zero.
PyObject* placeholder_code(PyObject* line_table) {
    const Py_ssize_t length = (2 * PyBytes_GET_SIZE(line_table) + 4) & ~Py_ssize_t{3};
    PyObject* code = PyBytes_FromStringAndSize(nullptr, length);
    if (code == nullptr) return nullptr;
    unsigned char* words = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(code));
    std::memset(words, 0, static_cast<std::size_t>(length));
    static_assert(RESUME < 256 && RAISE_VARARGS < 256, "opcodes fit one byte");
    const unsigned char prologue[] = {RESUME, 0, RAISE_VARARGS, 0};
    std::memcpy(words, prologue, sizeof prologue);  // length is at least 4
    return code;
}

PyObject* make_code(const CodeRow& row, PyObject* shared_names) {
    Ref varnames = Ref::steal(local_names(row, shared_names));
    if (!varnames) return nullptr;
    PyObject* line_table = S(row.line_table);
    Ref instructions = Ref::steal(placeholder_code(line_table));
    if (!instructions) return nullptr;
    PyObject* empty = delay_globals.empty_tuple;
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        row.argument_count, 0, 0, row.local_count, 0, CO_OPTIMIZED | CO_NEWLOCALS,
        instructions.get(), empty, empty, varnames.get(), empty, empty, S(row.file),
        S(row.name), S(row.name), row.first_line, line_table, delay_globals.empty_bytes));
}

}  // namespace

int init_code_objects() {
    // Equal tuples of local names are shared through this dict, which is
    // needed only while the code objects are made.
    Ref shared_names = Ref::steal(PyDict_New());
    if (!shared_names) return -1;
    for (int id = 0; id < FUNCTION_COUNT; ++id) {
        PyObject* code = make_code(code_rows[id], shared_names.get());
        if (code == nullptr) return -1;
        Py_XSETREF(delay_globals.code_objects[id], code);
    }
    return 0;
}

}  // namespace velmorad
