// Micro-benchmarks of the game clients' pure work: decoding a typical status
// response with a favicon, rendering its message of the day, parsing a pong.
#include "game/java_packets.hpp"
#include "game/mc_bedrock.hpp"
#include "game/motd.hpp"
#include "game/status_document.hpp"
#include "game/varint.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace strovik;

// The fixed seed gives the same text on every run, so timings compare over equal input. The 18000
// characters the document asks for are a multiple of 4, a full Base64 length that needs no "="
// padding.
std::string base64Noise(std::size_t n) {
    // The array holds 65 chars with its closing null; "% 64" yields 0 to 63 and so never picks the
    // null.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(42);
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % 64]);
    return s;
}

// About 20 KB, most of it the favicon, as a busy modded server answers.
std::string typicalDocument() {
    std::string doc = R"({"version":{"name":"Paper 1.21.1","protocol":767},)"
                      R"("players":{"max":500,"online":123,"sample":[)";
    for (int i = 0; i < 12; ++i) {
        if (i) doc += ",";
        doc += R"({"name":"player_)" + std::to_string(i) + R"(","id":"4566e69f-c907-48ee-8d71-d7ba5aa00d20"})";
    }
    doc += R"(]},"description":{"text":"","extra":[)"
           R"({"text":"Welcome to ","color":"gray"},{"text":"§lStrovik","color":"gold","bold":true},)"
           R"({"text":" Network\n","color":"gray"},{"text":"Survival ","color":"green"},)"
           R"({"text":"& <Skyblock>","color":"aqua","extra":[{"text":" — new season!","color":"yellow"}]}]},)";
    doc += R"("favicon":"data:image/png;base64,)" + base64Noise(18000) + R"(",)";
    doc += R"("software":"Paper","modinfo":{"type":"FML","modList":[)";
    for (int i = 0; i < 20; ++i) {
        if (i) doc += ",";
        doc += R"({"modid":"mod)" + std::to_string(i) + R"(","version":"1.)" + std::to_string(i) + R"(.0"})";
    }
    doc += R"(]},"plugins":"WorldEdit; WorldGuard; Essentials; LuckPerms; Vault"})";
    return doc;
}

// Lays the packet out as decodeJavaStatusPacket takes it: packet ID 0, the document's byte length
// as a VarInt, then the document. The frame's own length prefix is not part of it. As the favicon
// alone passes 16383 bytes, the document's length takes three VarInt bytes.
std::vector<std::uint8_t> typicalPacket() {
    std::string doc = typicalDocument();
    std::string body;
    appendVarInt(body, 0);
    appendVarInt(body, doc.size());
    body += doc;
    return {body.begin(), body.end()};
}

void BM_DecodeStatusPacket(benchmark::State& state) {
    const auto packet = typicalPacket();
    for (auto _ : state) {
        // The result goes to DoNotOptimize so that the compiler cannot drop the decode as unused
        // work.
        auto r = decodeJavaStatusPacket(packet);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
    state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_DecodeStatusPacket);

void BM_RenderMotd(benchmark::State& state) {
    const auto packet = typicalPacket();
    // Decoded once before the loop, so that only parseMotd and motdToHtml are timed.
    auto status = decodeJavaStatusPacket(packet);
    for (auto _ : state) {
        MotdTexts t = parseMotd(status->description);
        std::string html = motdToHtml(t.legacy);
        benchmark::DoNotOptimize(html);
    }
}
BENCHMARK(BM_RenderMotd);

// Everything the Java Edition client does with the reply bytes.
void BM_DecodeAndRenderStatus(benchmark::State& state) {
    const auto packet = typicalPacket();
    for (auto _ : state) {
        auto status = decodeJavaStatusPacket(packet);
        MotdTexts t = parseMotd(status->description);
        std::string html = motdToHtml(t.legacy);
        auto mods = collectMods(status->modInfo);
        auto plugins = collectPlugins(status->plugins);
        benchmark::DoNotOptimize(html);
        benchmark::DoNotOptimize(mods);
        benchmark::DoNotOptimize(plugins);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_DecodeAndRenderStatus);

void BM_ParseBedrockPong(benchmark::State& state) {
    const std::string id = "MCPE;§aStrovik §lBedrock;712;1.21.0;42;500;12345678901234567890;Survival;Survival;1;19132;19133;";
    // The reply is one 0x1C byte, 32 filler bytes, a two-byte length and the text, so 35 bytes
    // stand before the text.
    std::string pong(1, '\x1C');
    pong.append(32, '\x11');
    // High byte first. The length counts bytes, and each "§" is two of them in UTF-8, so this text
    // of 98 bytes gives 0 and 98.
    pong.push_back(static_cast<char>(id.size() >> 8));
    pong.push_back(static_cast<char>(id.size() & 0xFF));
    pong += id;
    // The span only views pong's buffer, so it is taken after the last append; a later one could
    // reallocate and leave it dangling.
    std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size());
    for (auto _ : state) {
        QueryOutcome o = parseBedrockResponse("bedrock.example", "192.0.2.1", 19132, "", 3, payload);
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK(BM_ParseBedrockPong);

}  // namespace
