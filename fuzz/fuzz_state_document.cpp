// Arbitrary bytes as a state document: reading never crashes, and whatever reads back is written
// in a text form that reads back to the same document.
#include "project/errors.h"
#include "project/json_text.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::Json doc;
    try {
        doc = vesk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vesk::Error&) {
        return 0;
    }
    std::string text;
    try {
        text = vesk::to_text(doc);
    } catch (const vesk::Error&) {
        return 0; // a number beyond the double range has no text form; saving refuses it
    }
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            std::abort();
    const vesk::Json again = vesk::parse_json(text);
    if (vesk::to_text(again) != text)
        std::abort();
    return 0;
}
