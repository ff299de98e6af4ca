// librdkafka is opened on first use instead of being linked: a linked
// library's thread-local storage (librdkafka's is about 16 KiB) is set up in
// every thread the process starts, and the HTTP server runs a thread per
// connection. These definitions stand in for the library's functions and
// call through to it.

#include "setup/kafka/rdkafka_loader.h"

#include <dlfcn.h>
#include <librdkafka/rdkafka.h>

#include "internal/dynlib.h"

namespace korvalin::kafka {

namespace {

// The name includes the major version, which stands for the binary interface the header's
// declarations must match. The name without it is often installed just with the development files.
constexpr const char* kLibrary = "librdkafka.so.1";

// The load check and the symbol lookups both go through here, so they refer to the same library.
const dynlib::Library& Library() { return dynlib::Open(kLibrary); }

// Only reached once LoadLibrdkafka succeeded: every use of the library
// starts by making a configuration in connect().
template <class F>
F* Resolve(const char* name) {
  // Searching through the library's own handle is essential. The functions defined below have the
  // same names, and a search of the whole process could return one of them, which would then call
  // itself. On glibc a null handle means just such a search, hence the need for a successful load
  // first.
  return reinterpret_cast<F*>(dlsym(Library().handle, name));
}

}  // namespace

// Turns a missing library into an ordinary error of connect(), with the loader's reason in it. A
// process that never makes a Kafka client runs without the library installed.
Error LoadLibrdkafka() {
  const dynlib::Library& lib = Library();
  if (!lib.handle) return Errorf("kafka: cannot load {}: {}", kLibrary, lib.error);
  return {};
}

}  // namespace korvalin::kafka

// Defines one forwarding function. Parameters and arguments come in their own parentheses so that
// their commas survive the preprocessor: with args (rk) the body becomes "return fn(rk);", which
// is also valid where ret is void. The static pointer is looked up on the first call, and the
// language makes that initialisation safe between threads. Its type comes from the header's
// declaration through decltype. The macro has to be used in this file, since Resolve is in an
// unnamed namespace.
#define KV_RDKAFKA(ret, name, params, args)                                    \
  extern "C" ret name params {                                                 \
    static auto* const fn = korvalin::kafka::Resolve<decltype(::name)>(#name); \
    return fn args;                                                            \
  }

// A librdkafka function newly called by the client needs an entry here, with the header's exact
// signature; a differing parameter list clashes with the header's C declaration and doesn't
// compile. Calls run on the caller's thread, which rd_kafka_last_error depends on, as its value is
// kept per thread.
KV_RDKAFKA(rd_kafka_conf_t*, rd_kafka_conf_new, (void), ())
KV_RDKAFKA(void, rd_kafka_conf_destroy, (rd_kafka_conf_t * conf), (conf))
KV_RDKAFKA(rd_kafka_conf_res_t, rd_kafka_conf_set,
           (rd_kafka_conf_t * conf, const char* name, const char* value, char* errstr, size_t errstr_size),
           (conf, name, value, errstr, errstr_size))
KV_RDKAFKA(void, rd_kafka_conf_set_dr_msg_cb,
           (rd_kafka_conf_t * conf, void (*cb)(rd_kafka_t*, const rd_kafka_message_t*, void*)), (conf, cb))
KV_RDKAFKA(void, rd_kafka_conf_set_log_cb,
           (rd_kafka_conf_t * conf, void (*cb)(const rd_kafka_t*, int, const char*, const char*)), (conf, cb))
KV_RDKAFKA(rd_kafka_t*, rd_kafka_new, (rd_kafka_type_t type, rd_kafka_conf_t* conf, char* errstr, size_t errstr_size),
           (type, conf, errstr, errstr_size))
KV_RDKAFKA(void, rd_kafka_destroy, (rd_kafka_t * rk), (rk))
KV_RDKAFKA(const char*, rd_kafka_err2str, (rd_kafka_resp_err_t err), (err))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_last_error, (void), ())
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_error_code, (const rd_kafka_error_t* error), (error))
KV_RDKAFKA(void, rd_kafka_error_destroy, (rd_kafka_error_t * error), (error))
KV_RDKAFKA(rd_kafka_topic_t*, rd_kafka_topic_new, (rd_kafka_t * rk, const char* topic, rd_kafka_topic_conf_t* conf),
           (rk, topic, conf))
KV_RDKAFKA(void, rd_kafka_topic_destroy, (rd_kafka_topic_t * rkt), (rkt))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_metadata,
           (rd_kafka_t * rk, int all_topics, rd_kafka_topic_t* only_rkt, const struct rd_kafka_metadata** metadatap,
            int timeout_ms),
           (rk, all_topics, only_rkt, metadatap, timeout_ms))
KV_RDKAFKA(void, rd_kafka_metadata_destroy, (const struct rd_kafka_metadata* metadata), (metadata))
KV_RDKAFKA(int, rd_kafka_consume_start, (rd_kafka_topic_t * rkt, int32_t partition, int64_t offset),
           (rkt, partition, offset))
KV_RDKAFKA(int, rd_kafka_consume_stop, (rd_kafka_topic_t * rkt, int32_t partition), (rkt, partition))
KV_RDKAFKA(rd_kafka_message_t*, rd_kafka_consume, (rd_kafka_topic_t * rkt, int32_t partition, int timeout_ms),
           (rkt, partition, timeout_ms))
KV_RDKAFKA(void, rd_kafka_message_destroy, (rd_kafka_message_t * rkmessage), (rkmessage))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_message_headers,
           (const rd_kafka_message_t* rkmessage, rd_kafka_headers_t** hdrsp), (rkmessage, hdrsp))
KV_RDKAFKA(int64_t, rd_kafka_message_timestamp,
           (const rd_kafka_message_t* rkmessage, rd_kafka_timestamp_type_t* tstype), (rkmessage, tstype))
KV_RDKAFKA(rd_kafka_headers_t*, rd_kafka_headers_new, (size_t initial_count), (initial_count))
KV_RDKAFKA(void, rd_kafka_headers_destroy, (rd_kafka_headers_t * hdrs), (hdrs))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_header_add,
           (rd_kafka_headers_t * hdrs, const char* name, ssize_t name_size, const void* value, ssize_t value_size),
           (hdrs, name, name_size, value, value_size))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_header_get_all,
           (const rd_kafka_headers_t* hdrs, size_t idx, const char** namep, const void** valuep, size_t* sizep),
           (hdrs, idx, namep, valuep, sizep))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_get_watermark_offsets,
           (rd_kafka_t * rk, const char* topic, int32_t partition, int64_t* low, int64_t* high),
           (rk, topic, partition, low, high))
KV_RDKAFKA(rd_kafka_resp_err_t, rd_kafka_flush, (rd_kafka_t * rk, int timeout_ms), (rk, timeout_ms))
KV_RDKAFKA(int, rd_kafka_poll, (rd_kafka_t * rk, int timeout_ms), (rk, timeout_ms))
KV_RDKAFKA(rd_kafka_error_t*, rd_kafka_produceva, (rd_kafka_t * rk, const rd_kafka_vu_t* vus, size_t cnt),
           (rk, vus, cnt))
