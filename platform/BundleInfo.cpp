/*
 * Reads a property list with libplist and turns it into one JSON dictionary, which the lookups
 * then query. load passes the file's bytes to parse, parse hands the root node to toJson, and the
 * libplist tree is freed once the copy is made. Copies of a BundleInfo share that JSON through a
 * pointer to const, so no lookup can change what another copy sees.
 */
#include "platform/BundleInfo.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/AtomicFile.h"
#include "support/Encoding.h"
#include "support/Iso8601.h"
#include "support/ReferenceDate.h"

namespace tovren {
namespace {

// Copies a node and everything below it by recursion, so the result holds no pointer into the
// libplist tree. A node kind without a case becomes JSON null.
Json toJson(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Json(value != 0);
        }
        case PLIST_UINT: {
            // libplist keeps every integer here; negative ones come back as their
            // two's-complement bit pattern in 64 bits.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // The cast brings the sign back: 0xFFFFFFFFFFFFFFFF becomes -1, and 5 stays 5.
            return Json(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Json(value);
        }
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            Json out = value ? std::string(value) : std::string();
            // libplist allocates this text for the caller, so it is freed here once copied; the
            // data case does the same.
            std::free(value);
            return out;
        }
        case PLIST_DATA: {
            char* value = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &value, &length);
            // The length is passed explicitly because data may contain zero bytes, which would end
            // a plain C string early.
            std::string bytes(value ? value : "", value ? length : 0);
            std::free(value);
            return base64Encode(bytes);
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            // libplist counts dates from the start of 2001, so the offset moves them to the Unix
            // epoch: 0 seconds and 0 micros mean midnight UTC on 1 January 2001.
            const auto t = SystemTime{} + std::chrono::seconds(referenceDateUnixSeconds + seconds) +
                           std::chrono::microseconds(micros);
            return iso8601::format(std::chrono::time_point_cast<SystemTime::duration>(t));
        }
        case PLIST_ARRAY: {
            Json out = Json::array();
            const std::uint32_t count = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < count; ++i) {
                // The item still belongs to the array; only the root is ever freed, in parse.
                out.push_back(toJson(plist_array_get_item(node, i)));
            }
            return out;
        }
        case PLIST_DICT: {
            Json out = Json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            while (iter) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                // A null key marks the end of the dictionary. The iterator itself does not turn
                // null, so this break is what ends the loop.
                if (!key) break;
                out[key] = toJson(value);
                std::free(key);
            }
            std::free(iter);
            return out;
        }
        default:
            return Json();
    }
}

}  // namespace

BundleInfo::BundleInfo() : dictionary_(std::make_shared<const Json>(Json::object())) {}

// Anything but an object is replaced by an empty one, so the lookups can count on a dictionary.
BundleInfo::BundleInfo(Json dictionary)
    : dictionary_(std::make_shared<const Json>(dictionary.is_object() ? std::move(dictionary)
                                                                      : Json::object())) {}

const Json& BundleInfo::dictionary() const {
    // A moved-from copy reads as empty.
    static const Json empty = Json::object();
    return dictionary_ ? *dictionary_ : empty;
}

std::optional<BundleInfo> BundleInfo::parse(std::string_view bytes) {
    // libplist takes a 32-bit length; refusing larger input here keeps the casts below from
    // cutting the size short.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
#ifdef TOVREN_PLIST_FROM_MEMORY_HAS_FORMAT
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root, nullptr);
#else
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
#endif
    if (!root) return std::nullopt;
    std::optional<BundleInfo> out;
    // A list whose root is, say, an array parses well but still gives nullopt. The tree is freed
    // either way.
    if (plist_get_node_type(root) == PLIST_DICT) out = BundleInfo(toJson(root));
    plist_free(root);
    return out;
}

std::optional<BundleInfo> BundleInfo::load(const std::filesystem::path& file) {
    const FileRead read = readWholeFile(file);
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return parse(read.bytes);
}

bool BundleInfo::has(std::string_view key) const {
    return json::member(dictionary(), key) != nullptr;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    const Json* value = json::member(dictionary(), key);
    return value ? json::asString(*value) : std::nullopt;
}

bool BundleInfo::isTrue(std::string_view key) const {
    const Json* value = json::member(dictionary(), key);
    if (!value) return false;
    // The Boolean is tried first, then the integer: true and 1 give true, 0 and 2 give false.
    if (const auto flag = json::asBool(*value)) return *flag;
    if (const auto number = json::asInt64(*value)) return *number == 1;
    return false;
}

}  // namespace tovren
