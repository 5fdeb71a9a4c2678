/* The interface between quelt and its network module, quelt-net.so.
 *
 * quelt carries its own copy of the C++ runtime (linked in statically, for
 * start-up speed), while the module and libcurl use the system's shared one. Two
 * runtimes in one process are safe only if nothing of either crosses between
 * them, so this interface is plain C: no C++ object, exception, allocation or
 * type information passes through it.
 *
 *   - Every buffer is freed by the side that allocated it: the module's results
 *     and texts through its own free functions, and what quelt passes in stays
 *     quelt's (the module copies what it keeps).
 *   - Callbacks are a function pointer plus a user pointer. They return an error
 *     value; neither side lets an exception out of a function the other calls.
 *   - The module exports this one symbol; everything else is reached through the
 *     table it returns, which states the interface version it implements.
 */
#ifndef QUELT_NET_ABI_H
#define QUELT_NET_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUELT_NET_ABI_VERSION 1u
#define QUELT_NET_ENTRY_POINT "quelt_net_interface"

typedef struct quelt_net_client quelt_net_client; /* the module's; opaque */

/* A header as a pair of byte ranges (not NUL-terminated). */
typedef struct quelt_net_header {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
} quelt_net_header;

/* Copies up to `size` bytes of a streamed request body, starting `offset` bytes
 * in, into `buffer`; returns how many (0 only at the end), or -1 with errno set
 * when the source fails. May be asked for an earlier offset again (a redirect). */
typedef int64_t (*quelt_net_read_fn)(void* user, uint64_t offset, char* buffer, size_t size);

/* Takes the next piece of the response body; 0 to go on, anything else stops the
 * transfer (the exchange then fails). */
typedef int (*quelt_net_write_fn)(void* user, const char* data, size_t size);

typedef struct quelt_net_request {
  const char* method; /* NUL-terminated: GET, HEAD, POST, PUT, PATCH or DELETE */
  const char* url;    /* NUL-terminated */
  const quelt_net_header* headers;
  size_t header_count;
  /* The body for POST, PUT and PATCH, unless `read` is set. */
  const char* body;
  size_t body_len;
  /* A streamed body of `body_length` bytes, read while it is sent. */
  quelt_net_read_fn read;
  void* read_user;
  uint64_t body_length;
  /* NUL-terminated, or NULL when not sent. Basic credentials need both. */
  const char* bearer;
  const char* basic_user;
  const char* basic_password;
  /* Seconds until the response head, then again for the body; when
   * `total_timeout_secs` is not negative, one limit for the whole exchange. */
  int64_t head_timeout_secs;
  int64_t body_timeout_secs;
  int64_t total_timeout_secs;
  /* Receives the response body in pieces; required. */
  quelt_net_write_fn write;
  void* write_user;
} quelt_net_request;

/* The outcome of one exchange, owned by the module until passed to result_free. */
typedef struct quelt_net_result {
  /* NULL when the exchange completed (any HTTP status); else why it failed. */
  const char* error;
  size_t error_len;
  long status;
  const quelt_net_header* headers; /* of the final response, in arrival order */
  size_t header_count;
  void* module_private;
} quelt_net_result;

typedef struct quelt_net_api {
  uint32_t abi_version; /* QUELT_NET_ABI_VERSION of the module's build */
  /* A new client, or NULL with `*error` set to a text to release with text_free. */
  quelt_net_client* (*client_new)(char** error);
  void (*client_free)(quelt_net_client* client);
  /* Sends one request and reads the whole response. NULL only when the module
   * could not even allocate its result. */
  quelt_net_result* (*send)(quelt_net_client* client, const quelt_net_request* request);
  void (*result_free)(quelt_net_result* result);
  void (*text_free)(char* text);
} quelt_net_api;

/* The module's one exported function. */
typedef const quelt_net_api* (*quelt_net_interface_fn)(void);
const quelt_net_api* quelt_net_interface(void);

#ifdef __cplusplus
}
#endif

#endif /* QUELT_NET_ABI_H */
