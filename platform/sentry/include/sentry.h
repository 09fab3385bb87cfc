/* The error-reporting SDK's C interface, as far as our code calls it, backed by a local stand-in.
 *
 * Values are reference-counted handles. A value handed to a call that stores it (set_by_key, append,
 * add_exception, set_user, capture_event) is owned by the SDK from then on.
 */
#ifndef NORVA_SENTRY_H
#define NORVA_SENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sentry_options_s sentry_options_t;
typedef struct sentry_backend_s sentry_backend_t;

typedef struct sentry_value_s {
  void* _node; /* null: the null value */
} sentry_value_t;

typedef struct sentry_uuid_s {
  char bytes[16];
} sentry_uuid_t;

/* Options. sentry_init takes ownership of the options whatever its result. */
sentry_options_t* sentry_options_new(void);
void sentry_options_free(sentry_options_t* opts);
void sentry_options_set_dsn(sentry_options_t* opts, const char* dsn);
void sentry_options_set_debug(sentry_options_t* opts, int debug);
void sentry_options_set_release(sentry_options_t* opts, const char* release);
void sentry_options_set_database_path(sentry_options_t* opts, const char* path);
void sentry_options_set_handler_path(sentry_options_t* opts, const char* path);
void sentry_options_add_attachment(sentry_options_t* opts, const char* path);
/* NULL: no crash back end (events still work). Options start with the crash back end on. */
void sentry_options_set_backend(sentry_options_t* opts, sentry_backend_t* backend);

/* 0 on success. Init and close are counted process-wide: the SDK stays up until every successful
 * init has been matched by a close, so components sharing a process do not end each other's reporting. */
int sentry_init(sentry_options_t* opts);
int sentry_close(void);
/* 0 when everything queued has been written. */
int sentry_flush(uint64_t timeout_ms);
void sentry_set_user(sentry_value_t user);

/* Values. */
sentry_value_t sentry_value_new_null(void);
sentry_value_t sentry_value_new_object(void);
sentry_value_t sentry_value_new_list(void);
sentry_value_t sentry_value_new_string(const char* value);
sentry_value_t sentry_value_new_int32(int32_t value);
sentry_value_t sentry_value_new_event(void);
sentry_value_t sentry_value_new_exception(const char* type, const char* value);
int sentry_value_is_null(sentry_value_t value);
void sentry_value_incref(sentry_value_t value);
void sentry_value_decref(sentry_value_t value);
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value);
int sentry_value_append(sentry_value_t list, sentry_value_t value);
/* A new reference-less view: valid while `object` lives. */
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key);
sentry_value_t sentry_value_get_by_index(sentry_value_t list, size_t index);
size_t sentry_value_get_length(sentry_value_t value);
const char* sentry_value_as_string(sentry_value_t value); /* "" for non-strings */
/* Frames from `ips` (innermost first); ips == NULL records the calling thread's stack here. */
void sentry_value_set_stacktrace(sentry_value_t exception, void** ips, size_t len);
void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception);

sentry_uuid_t sentry_capture_event(sentry_value_t event);
int sentry_uuid_is_nil(const sentry_uuid_t* uuid);

#ifdef __cplusplus
}
#endif

#endif /* NORVA_SENTRY_H */
