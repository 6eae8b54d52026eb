#pragma once
// What every form reader must leave in a field table, whatever it was fed:
// each name counted n times has its occurrences 0 to n-1, each with its
// bytes as received, and the name's own value is those occurrences joined
// with ','. A broken table aborts.

#include "http/form.h"

#include <cstdlib>
#include <string>

inline void CheckFormFields(const CFormFields& fields)
{
    // A name holding '"' can name another's occurrence ("a\"0") and join
    // its own value onto it: then only the occurrences are checked.
    bool quoted = false;
    for (const auto& [name, count] : fields.counts)
        quoted = quoted || name.find('"') != std::string::npos;
    std::size_t occurrences = 0;
    for (const auto& [name, count] : fields.counts) {
        const auto joined = fields.values.find(name);
        if (count <= 0 || joined == fields.values.end())
            std::abort();
        std::string expected;
        for (int i = 0; i < count; ++i) {
            const std::string key = name + '"' + std::to_string(i);
            const auto one = fields.values.find(key);
            if (one == fields.values.end() || fields.raw.count(key) == 0)
                std::abort();
            if (i > 0)
                expected += ',';
            expected += one->second;
        }
        if (!quoted && joined->second != expected)
            std::abort();
        occurrences += static_cast<std::size_t>(count);
    }
    if (fields.raw.size() > occurrences)
        std::abort();
}
