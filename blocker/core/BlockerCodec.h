#pragma once
// The stored state document "blocker.json" (schema 2): one compact JSON
// object with sorted keys, instants as seconds since 2001-01-01 (numbers),
// absent optional fields left out. Also reads schema 1 and sets aside
// documents it cannot use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blocker/core/StoredBlocker.h"

namespace tovren {

class BlockerDataStore;

struct BlockerCodec {
    // nullopt when the state cannot be written (a number that is not finite,
    // text that is not UTF-8).
    static std::optional<std::string> encode(const StoredBlocker& state);
    // Instants may be numbers or ISO-8601 text with a zone (with or without
    // fractional seconds). Top-level keys may be missing or null; nested
    // records are read strictly. nullopt on any decoding error.
    static std::optional<StoredBlocker> decode(std::string_view bytes);

    // Bytes to keep under `name` before the stored document is replaced.
    struct PendingBackup {
        std::string bytes;
        std::string name;
    };

    struct Loaded {
        StoredBlocker state;
        // A schema-1 document whose backup is not yet written.
        std::optional<std::string> pendingMigration;
        // A document that could not be used and is not yet copied aside.
        std::optional<PendingBackup> pendingBackup;
    };

    // Turns the stored bytes into state; never fails. Schema 1 is migrated,
    // backed up and saved; another schema number is copied aside under
    // unknownSchemaBackupName; a document that cannot be read at all is
    // copied aside under damagedBackupName. A backup or save that fails is
    // handed back as pending, to be done before the next write.
    static Loaded load(std::string_view bytes, BlockerDataStore& store);

    // A schema-1 document as schema-2 state (weekly windows empty, the
    // session's passes moved to the top level); nullopt when it is not one.
    static std::optional<StoredBlocker> migrateSchemaOne(std::string_view bytes);

    static constexpr const char* schemaOneBackupName = "blocker.schema1.json";
    // "blocker.unknown-schema-<n>.json".
    static std::string unknownSchemaBackupName(std::int64_t schema);
    // "blocker.damaged-<first 16 hex digits of the SHA-256 of the bytes>.json":
    // a second, different damaged document gets its own backup.
    static std::string damagedBackupName(std::string_view bytes);
};

}  // namespace tovren
