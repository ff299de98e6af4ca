// libpq is opened with the first PostgreSQL connection instead of being
// linked: it brings about twenty libraries (Kerberos, LDAP, GnuTLS, ...)
// that every process would otherwise load and initialise at start, 3.5 MiB
// of a node's memory at rest, while the stores run on SQLite by default.
// These definitions stand in for the library's functions and call through
// to it.

#include "internal/sqlutil/libpq_loader.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include "internal/dynlib.h"
#include "internal/log.h"

namespace korvalin::sqlutil::detail {

namespace {

constexpr const char* kLibrary = "libpq.so.5";

const dynlib::Library& Library() { return dynlib::Open(kLibrary); }

}  // namespace

// Reached once LoadLibpq succeeded (a connection starts every use of the
// library), or from tests that link libpq themselves. Without the library
// dlsym would find these very definitions again.
template <class F>
F* ResolveLibpq(const char* name) {
  const dynlib::Library& lib = Library();
  if (!lib.handle) Log().Fatalf("libpq's {} called without the library: {}", name, lib.error);
  return reinterpret_cast<F*>(dlsym(lib.handle, name));
}

Error LoadLibpq() {
  const dynlib::Library& lib = Library();
  if (!lib.handle) return Errorf("cannot load {}: {}", kLibrary, lib.error);
  return {};
}

}  // namespace korvalin::sqlutil::detail

#define KV_LIBPQ(ret, name, params, args)                                                     \
  extern "C" ret name params {                                                                \
    static auto* const fn = korvalin::sqlutil::detail::ResolveLibpq<decltype(::name)>(#name); \
    return fn args;                                                                           \
  }

// clang-format off
KV_LIBPQ(PGconn*, PQconnectdb, (const char* conninfo), (conninfo))
KV_LIBPQ(void, PQfinish, (PGconn* conn), (conn))
KV_LIBPQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
KV_LIBPQ(char*, PQerrorMessage, (const PGconn* conn), (conn))
KV_LIBPQ(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn* conn, PQnoticeProcessor proc, void* arg), (conn, proc, arg))
KV_LIBPQ(PGresult*, PQexec, (PGconn* conn, const char* query), (conn, query))
KV_LIBPQ(PGresult*, PQprepare, (PGconn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),
         (conn, stmtName, query, nParams, paramTypes))
KV_LIBPQ(PGresult*, PQexecPrepared, (PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
         const int* paramLengths, const int* paramFormats, int resultFormat),
         (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
KV_LIBPQ(PGresult*, PQexecParams, (PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
         const char* const* paramValues, const int* paramLengths, const int* paramFormats, int resultFormat),
         (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
KV_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
KV_LIBPQ(char*, PQresultErrorMessage, (const PGresult* res), (res))
KV_LIBPQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
KV_LIBPQ(void, PQclear, (PGresult* res), (res))
KV_LIBPQ(int, PQntuples, (const PGresult* res), (res))
KV_LIBPQ(int, PQnfields, (const PGresult* res), (res))
KV_LIBPQ(char*, PQfname, (const PGresult* res, int field_num), (res, field_num))
KV_LIBPQ(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num))
KV_LIBPQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KV_LIBPQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KV_LIBPQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KV_LIBPQ(char*, PQcmdStatus, (PGresult* res), (res))
KV_LIBPQ(char*, PQcmdTuples, (PGresult* res), (res))
// clang-format on
