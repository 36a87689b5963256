#pragma once

// Builds small OLE2 compound files in memory with libgsf's writer, for kind detection.

#include <gsf/gsf-infile.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnest::testing {

// A compound file whose root holds the given streams, in order.
inline std::vector<std::uint8_t> compound_file_of(
    const std::vector<std::pair<std::string, std::string>>& streams) {
    gsf_init();
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(memory);
    for (const auto& [name, data] : streams) {
        GsfOutput* child = gsf_outfile_new_child(root, name.c_str(), FALSE);
        gsf_output_write(child, data.size(), reinterpret_cast<const guint8*>(data.data()));
        gsf_output_close(child);
        g_object_unref(child);
    }
    gsf_output_close(GSF_OUTPUT(root));
    g_object_unref(root);
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    std::vector<std::uint8_t> file(bytes, bytes + gsf_output_size(memory));
    g_object_unref(memory);
    return file;
}

// An EncryptionInfo stream that starts with the given version and holds nothing useful.
inline std::string encryption_info(std::uint16_t major, std::uint16_t minor) {
    std::string info(64, '\0');
    info[0] = static_cast<char>(major);
    info[2] = static_cast<char>(minor);
    return info;
}

}  // namespace quillnest::testing
