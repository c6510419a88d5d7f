#ifndef ZELK_PLUGIN_API_ABI_H
#define ZELK_PLUGIN_API_ABI_H

/* The binary contract between the host and a plugin library, edition 6.
 *
 * A plugin is a shared library exporting one C function, `zelk_plugin_interface`
 * (or, when that is absent, "zelk_plugin_interface_<dir>_plugin" where <dir> is
 * the name of the folder holding the library with '-' written as '_'). It
 * returns a `PluginInterface` that stays valid while the library is loaded. The
 * host checks `api_version` once, reads the metadata text, creates one plugin
 * object and talks to it through the `Plugin` table below.
 *
 * Everything that crosses is plain C: texts are pointer + length, callables
 * are function pointers with a context pointer, results are tagged records
 * written into a slot the caller provides. No C++ exception ever crosses: a
 * plugin reports one as the PANICKED outcome with the exception's text.
 *
 * Memory: an owned text or array (`PluginString`, `PluginCommand` arrays) is
 * allocated with malloc and the receiver gives it back with free; both sides
 * share the process heap. Borrowed texts (`PluginStr`) are valid for the
 * duration of the call unless an entry says otherwise.
 *
 * Threads: `metadata_json`, `create`, `initialize` and `commands` run on the
 * host's loader thread; command callables, `post_init` and `shutdown` on any
 * host thread, possibly several at once for one callable. A completion may be
 * called from any thread, exactly once.
 *
 * Growth: new entries go at the end of a table; a changed entry gets a new one
 * beside it and the old one keeps working until the edition changes. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace zelk::plugin_api {
extern "C" {
#endif

#define ZELK_PLUGIN_API_VERSION 6u

/* The exported symbol, and the pieces of its per-folder form. */
#define ZELK_PLUGIN_INTERFACE_SYMBOL "zelk_plugin_interface"
#define ZELK_PLUGIN_INTERFACE_SUFFIXED_PREFIX "zelk_plugin_interface_"
#define ZELK_PLUGIN_INTERFACE_SUFFIXED_SUFFIX "_plugin"

/* ---- Texts and results ---------------------------------------------------- */

/* Borrowed UTF-8 text; not NUL-terminated. */
typedef struct PluginStr {
  const char* ptr;
  size_t len;
} PluginStr;

/* Owned UTF-8 text from malloc (ptr may be null when len is 0); the receiver
 * frees ptr with free. */
typedef struct PluginString {
  char* ptr;
  size_t len;
} PluginString;

/* Outcome kinds. 0 and 1 are the two kinds of PluginError: MESSAGE is shown
 * bare, PLUGIN_ERROR as "Plugin error: " + message. PANICKED carries the text
 * of an exception caught inside the plugin. */
enum {
  PLUGIN_OUTCOME_MESSAGE = 0,
  PLUGIN_OUTCOME_PLUGIN_ERROR = 1,
  PLUGIN_OUTCOME_OK = 2,
  PLUGIN_OUTCOME_PANICKED = 3
};

/* Success or a PluginError; `message` is empty on success. */
typedef struct PluginResult {
  uint32_t kind;
  PluginString message;
} PluginResult;

/* Success with a JSON value's text, or a PluginError/panic with its message. */
typedef struct PluginValueResult {
  uint32_t kind;
  PluginString text;
} PluginValueResult;

/* A completion for one asynchronous call, made by the side that waits. The
 * side doing the work calls `complete` exactly once, from any thread; it takes
 * the result's texts and the handle is dead afterwards. `is_cancelled` may be
 * polled until then: a cancelled call should finish early, and must still
 * complete (its result is discarded). */
typedef struct PluginCompletionTable {
  void (*complete)(void* self, PluginValueResult result);
  bool (*is_cancelled)(void* self);
} PluginCompletionTable;

typedef struct PluginCompletion {
  void* self;
  const PluginCompletionTable* table;
} PluginCompletion;

/* ---- Host services (the PluginHost handle) --------------------------------- */

/* Each service view is an owned handle: the holder calls `release` once. A
 * view whose `table` is null means the host has no such service. `downcast`
 * gives the host's own service object (borrowed while the view lives) to code
 * built with the host's types. */
typedef struct HostEventSinkTable {
  void (*release)(void* self);
  /* Emits `name` with the JSON text `json` (invalid JSON is sent as null). */
  void (*emit)(void* self, PluginStr name, PluginStr json);
  void* (*downcast)(void* self);
} HostEventSinkTable;

typedef struct HostEventSink {
  void* self;
  const HostEventSinkTable* table;
} HostEventSink;

typedef struct DownloadSessionHostTable {
  void (*release)(void* self);
  void (*register_session_json)(void* self, PluginStr download_info_json);
  void (*update_session_json)(void* self, PluginStr download_info_json);
  void (*remove_download_session)(void* self, PluginStr session_id);
  /* JSON array text of DownloadInfo records; owned by the caller. */
  PluginString (*list_sessions_by_plugin_json)(void* self, PluginStr plugin_id);
  PluginString (*list_sessions_json)(void* self);
  void* (*downcast)(void* self);
} DownloadSessionHostTable;

typedef struct DownloadSessionHost {
  void* self;
  const DownloadSessionHostTable* table;
} DownloadSessionHost;

typedef struct HostGraphQLTable {
  void (*release)(void* self);
  /* Completes with the content guess as JSON text (null: no match), or a
   * PLUGIN_ERROR carrying the catalogue client's failure text. The
   * completion is the caller's (plugin code), called from a host thread. */
  void (*guess_content)(void* self, PluginStr query, PluginCompletion completion);
  void* (*downcast)(void* self);
} HostGraphQLTable;

typedef struct HostGraphQL {
  void* self;
  const HostGraphQLTable* table;
} HostGraphQL;

/* Lists loaded plugins and calls other plugins' commands. A null `self` means
 * no dispatcher is installed. */
typedef struct PluginDispatcherTable {
  void (*release)(void* self);
  /* JSON array of {"id","name","version","capabilities"}; blocking; owned by
   * the caller. */
  PluginString (*plugin_summaries)(void* self);
  /* Copies its texts at once; completes with the command's JSON value or a
   * PluginError, from a host thread. */
  void (*dispatch_command)(void* self, PluginStr plugin_id, PluginStr command, PluginStr args_json,
                           PluginCompletion completion);
} PluginDispatcherTable;

typedef struct PluginDispatcher {
  void* self;
  const PluginDispatcherTable* table;
} PluginDispatcher;

/* The dispatcher slot shared by every context. Installing a dispatcher is the
 * host's job, so the view across the boundary only reads the slot. */
typedef struct PluginDispatcherSlotTable {
  void (*release)(void* self);
  PluginDispatcher (*current)(void* self);
} PluginDispatcherSlotTable;

typedef struct PluginDispatcherSlot {
  void* self;
  const PluginDispatcherSlotTable* table;
} PluginDispatcherSlot;

/* Levels of `context_log`. */
enum { PLUGIN_LOG_TRACE = 0, PLUGIN_LOG_DEBUG = 1, PLUGIN_LOG_INFO = 2, PLUGIN_LOG_WARN = 3, PLUGIN_LOG_ERROR = 4 };

/* A capability as registered (borrowed texts; the host copies them). */
typedef struct PluginCapabilityInfo {
  PluginStr plugin_id;
  bool has_primary_path;
  PluginStr primary_path;
  bool has_secondary_path;
  PluginStr secondary_path;
  uint8_t kind;
} PluginCapabilityInfo;

/* A capability as found (owned texts; the receiver frees them). */
typedef struct PluginCapabilityRecord {
  PluginString plugin_id;
  bool has_primary_path;
  PluginString primary_path;
  bool has_secondary_path;
  PluginString secondary_path;
  uint8_t kind;
} PluginCapabilityRecord;

/* An event handler a plugin subscribes. The host calls `call` from its own
 * threads with the payload's JSON text, and `release` once when it drops the
 * handler (at the latest when the plugin unloads, before its library closes;
 * a handler subscribed on an unscoped context is kept for the process). */
typedef struct PluginEventHandler {
  void* context;
  void (*call)(PluginResult* out, void* context, PluginStr payload_json);
  void (*release)(void* context); /* may be null */
} PluginEventHandler;

/* The 21 operations of the host interface, in contract order, after the
 * handle's own `release`. Path getters return texts borrowed for the life of
 * the handle. Every entry may be called from any thread. */
typedef struct PluginHostTable {
  void (*release)(void* self);
  PluginStr (*app_data_dir)(void* self);
  PluginStr (*data_dir)(void* self);   /* empty when unscoped */
  PluginStr (*cache_dir)(void* self);  /* empty when unscoped */
  PluginStr (*temp_dir)(void* self);   /* empty when unscoped */
  PluginStr (*config_dir)(void* self); /* empty when unscoped */
  PluginString (*plugins_dir)(void* self);
  void (*ensure_data_dir)(PluginResult* out, void* self);
  void (*ensure_cache_dir)(PluginResult* out, void* self);
  void (*ensure_temp_dir)(PluginResult* out, void* self);
  void (*ensure_config_dir)(PluginResult* out, void* self);
  void (*ensure_storage_dirs)(PluginResult* out, void* self);
  HostEventSink (*event_bus)(void* self);
  DownloadSessionHost (*downloads)(void* self);
  HostGraphQL (*graphql)(void* self);
  /* The shell's application handle, for code built with the same shell types;
   * borrowed for the life of the handle. */
  const void* (*app_handle_any)(void* self);
  void (*context_log)(void* self, uint8_t level, PluginStr target, PluginStr message);
  void (*register_capability)(void* self, const PluginCapabilityInfo* info);
  /* Fills *out and returns true when a record of `kind` exists. */
  bool (*find_capability)(void* self, uint8_t kind, PluginCapabilityRecord* out);
  PluginDispatcher (*current_dispatcher)(void* self);
  PluginDispatcherSlot (*dispatcher_slot)(void* self);
  /* Takes ownership of `handler`. */
  void (*subscribe_event)(void* self, PluginStr event_name, PluginEventHandler handler);
} PluginHostTable;

/* Owned by the plugin once `initialize` has it; the plugin calls
 * `table->release(self)` when it no longer needs it (at the latest in its
 * destructor). */
typedef struct PluginHost {
  void* self;
  const PluginHostTable* table;
} PluginHost;

/* ---- Commands ------------------------------------------------------------- */

enum { COMMAND_HANDLER_SYNC = 0, COMMAND_HANDLER_ASYNC = 1 };

/* One callable serves any number of calls, also at the same time. */
typedef struct SyncCommandTable {
  void (*release)(void* object); /* may be null */
  void (*call)(PluginValueResult* out, void* object, PluginStr args_json);
} SyncCommandTable;

/* `start` begins one call and returns; the plugin completes `completion`
 * exactly once, possibly before `start` returns, possibly from its own thread.
 * `args_json` is borrowed for the duration of `start` only. */
typedef struct AsyncCommandTable {
  void (*release)(void* object); /* may be null */
  void (*start)(void* object, PluginStr args_json, PluginCompletion completion);
} AsyncCommandTable;

typedef struct CommandHandler {
  uint32_t kind; /* COMMAND_HANDLER_SYNC or COMMAND_HANDLER_ASYNC */
  void* object;
  union {
    const SyncCommandTable* sync_table;
    const AsyncCommandTable* async_table;
  };
} CommandHandler;

typedef struct PluginCommand {
  CommandHandler handler;
  PluginString name;
  bool long_running; /* asynchronous and exempt from the invocation time limit */
} PluginCommand;

/* The command list: on OK, `items` (malloc'ed array of `len` commands) belongs
 * to the caller, who releases each handler before freeing names and array. */
typedef struct PluginCommandList {
  uint32_t kind; /* PLUGIN_OUTCOME_OK or PLUGIN_OUTCOME_PANICKED */
  PluginString message;
  PluginCommand* items;
  size_t len;
} PluginCommandList;

/* ---- The plugin object ---------------------------------------------------- */

/* Entries 0-7 in contract order, one machine word each. */
typedef struct PluginTable {
  void (*destructor)(void* object); /* may be null */
  size_t size;
  size_t align;
  /* The PluginMetadata as JSON text, owned by the object, valid while it lives. */
  PluginStr (*metadata)(const void* object);
  /* Takes ownership of `host`, also when it fails. */
  void (*initialize)(PluginResult* out, void* object, PluginHost host);
  void (*post_init)(PluginResult* out, void* object);
  void (*shutdown)(PluginResult* out, void* object);
  void (*commands)(PluginCommandList* out, void* object);
} PluginTable;

/* Two machine words, from malloc: the object and its table. */
typedef struct PluginBox {
  void* object;
  const PluginTable* table;
} PluginBox;

/* The record the exported function returns. */
typedef struct PluginInterface {
  uint32_t api_version;
  /* NUL-terminated UTF-8 JSON of the PluginMetadata; may be null. */
  const char* (*metadata_json)(void);
  /* Gives the metadata text back. */
  void (*free_string)(const char* text);
  /* A new PluginBox, or null. */
  PluginBox* (*create)(void);
  /* Frees object and box; may be null, then the host frees them. */
  void (*destroy)(PluginBox* box);
} PluginInterface;

typedef const PluginInterface* (*PluginInterfaceFn)(void);

#ifdef __cplusplus
#define ZELK_ABI_STATIC_ASSERT static_assert
#else
#define ZELK_ABI_STATIC_ASSERT _Static_assert
#endif

ZELK_ABI_STATIC_ASSERT(sizeof(void*) == 8, "the contract assumes 8-byte addresses");
ZELK_ABI_STATIC_ASSERT(sizeof(PluginInterface) == 40, "PluginInterface is 40 bytes");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginInterface, api_version) == 0, "api_version at 0");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginInterface, metadata_json) == 8, "metadata_json at 8");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginInterface, free_string) == 16, "free_string at 16");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginInterface, create) == 24, "create at 24");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginInterface, destroy) == 32, "destroy at 32");
ZELK_ABI_STATIC_ASSERT(sizeof(PluginBox) == 16, "PluginBox is two words");
ZELK_ABI_STATIC_ASSERT(sizeof(PluginTable) == 8 * 8, "Plugin table has eight one-word entries");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginTable, metadata) == 3 * 8, "metadata is entry 3");
ZELK_ABI_STATIC_ASSERT(offsetof(PluginTable, commands) == 7 * 8, "commands is entry 7");
ZELK_ABI_STATIC_ASSERT(sizeof(PluginHostTable) == 22 * 8, "release + 21 host operations");

#undef ZELK_ABI_STATIC_ASSERT

#ifdef __cplusplus
} /* extern "C" */
} /* namespace zelk::plugin_api */
#endif

#endif /* ZELK_PLUGIN_API_ABI_H */
