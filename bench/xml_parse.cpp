// XML events of a 10 MB object listing, against expat on the same text with handlers doing the same work.

#include <benchmark/benchmark.h>

#include <expat.h>

#include <cstdio>
#include <random>
#include <string>

#include "quarnel/xml.h"

namespace {

// A listing as the storage service sends it: indented records of keys, sizes, times and attributes.
const std::string& document()
{
    // Built once, on the first call; the fixed seed 7 makes the same document on every run, so
    // both parsers always see identical text.
    static const std::string text = [] {
        std::mt19937 random(7);
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<namedObjects marker=\"\" truncated=\"true\">\n";
        char record[1024];
        // Records are appended until the text reaches 10,000,000 bytes, so the final size
        // overshoots by less than one record, plus the closing tag.
        for (int i = 0; out.size() < 10 * 1000 * 1000; ++i) {
            // Each record mixes double- and single-quoted attributes, an entity reference and an
            // empty element, so both parsers exercise those paths as well as plain text.
            std::snprintf(record, sizeof record,
                "  <object id=\"%08x-%04x\" deleted='%s'>\n"
                "    <key>Users/someone/Documents/folder %u/report &amp; notes %d.txt</key>\n"
                "    <size>%u</size>\n"
                "    <modified>2024-%02u-%02uT%02u:%02u:%02uZ</modified>\n"
                "    <version current=\"true\">v%u</version>\n"
                "    <meta name=\"attributes\" value=\"%u\"/>\n"
                "  </object>\n",
                unsigned(random()), unsigned(random() % 65536), random() % 2 ? "true" : "false",
                unsigned(random() % 1000), i, unsigned(random() % 100000000), unsigned(random() % 12 + 1),
                unsigned(random() % 28 + 1), unsigned(random() % 24), unsigned(random() % 60),
                unsigned(random() % 60), unsigned(random()), unsigned(random() % 64));
            out += record;
        }
        out += "</namedObjects>\n";
        return out;
    }();
    return text;
}

// Both sides count events and the bytes handed to them, so that neither handler does less than the other.
struct Tally {
    // Counts callbacks: tag names, attribute names and values, text pieces and references each add
    // one.
    size_t events = 0;
    // Sum of the lengths of the strings passed to those callbacks.
    size_t bytes = 0;
};

struct QuarnelHandler : Quarnel::XMLParserEventHandler {
    Tally tally;
    void onStartTag(const std::string& name) override { count(name); }
    void onEndTag(const std::string& name) override { count(name); }
    // An empty tag brings no string, so it adds an event but no bytes.
    void onEmptyTag() override { ++tally.events; }
    void onAttributeName(const std::string& name) override { count(name); }
    void onAttributeValue(const std::string& value) override { count(value); }
    void onInnerText(const std::string& text) override { count(text); }
    void onReference(const std::string& reference) override { count(reference); }
    // Shared by every callback that carries text: one event plus that text's length.
    void count(const std::string& text)
    {
        ++tally.events;
        tally.bytes += text.size();
    }
};

void quarnelXml(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        // A fresh handler and parser on every iteration start the tally at zero and carry no
        // parser state between passes.
        QuarnelHandler handler;
        Quarnel::XMLParser parser(handler);
        parser.run(text);
        // If the parser has not reached its final state after the whole text, the iteration is
        // reported as an error.
        if (!parser.final())
            state.SkipWithError("not parsed");
        // Keeps the tally, and with it the counting, from being optimised away.
        benchmark::DoNotOptimize(handler.tally);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void expatXml(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        Tally tally;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &tally);
        XML_SetElementHandler(parser,
            [](void* data, const XML_Char* name, const XML_Char** attributes) {
                auto tally = static_cast<Tally*>(data);
                ++tally->events;
                tally->bytes += std::char_traits<char>::length(name);
                for (; *attributes; ++attributes) {
                    ++tally->events;
                    tally->bytes += std::char_traits<char>::length(*attributes);
                }
            },
            [](void* data, const XML_Char* name) {
                auto tally = static_cast<Tally*>(data);
                ++tally->events;
                tally->bytes += std::char_traits<char>::length(name);
            });
        // Character data is not null-terminated and may come in several pieces for one run of
        // text; each piece counts as an event.
        XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char*, int length) {
            auto tally = static_cast<Tally*>(data);
            ++tally->events;
            tally->bytes += length;
        });
        // The whole text goes in one call with the final flag set.
        if (XML_Parse(parser, text.data(), int(text.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("not parsed");
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(tally);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

}  // namespace

BENCHMARK(quarnelXml)->Unit(benchmark::kMillisecond);
BENCHMARK(expatXml)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
