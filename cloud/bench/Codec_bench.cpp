// The chunk payload path stage by stage on one core, each stage beside the
// bare primitive it rests on, in the same run: chunking, chunk ids, deflate
// (the payload encoder, zlib level 6, libdeflate, stored blocks), inflate,
// AES-256-CBC, MD5, a whole payload each way, and TLS writes. The next
// bottleneck is the stage whose figure is lowest.
// Usage: cloud_codec_bench [MiB of mixed data, 64]
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloud/Chunk.h"
#include "cloud/ChunkFormat.h"
#include "cloud/ChunkPayloadReader.h"
#include "cloud/ChunkStream.h"
#include "cloud/CloudFolder.h"
#include "cloud/FileStreams.h"
#include "cloud/LocalFS.h"
#include "cloud/MD5Stream.h"
#include "cloud/RabinHash32.h"
#include "cloud/tests/CloudTestSupport.h"
#include "common/AesStream.h"
#include "common/BufferStream.h"
#include "common/GzipMemberDecoder.h"
#include "common/GzipMemberEncoder.h"
#include "common/GzipStream.h"
#include "common/SSLCtx.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/tests/TLSTestPeer.h"
#include "testsupport/TempDir.h"

namespace {

// User and system time of the calling thread alone: time asleep in a call doesn't count, nor does
// work another thread does.
double threadCpu() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// MB/s per CPU second of this thread for fn over bytes.
template <class Fn>
double rate(size_t bytes, Fn fn) {
    // fn runs once, so it may hold work that can't be repeated, such as reading a stream to its
    // end. Work too short for the clock to show counts as 1e-9 seconds, which avoids dividing by
    // zero. 64 MiB in 0.1 CPU seconds give 671.
    double start = threadCpu();
    fn();
    double used = threadCpu() - start;
    return bytes / (used > 0 ? used : 1e-9) / 1e6;
}

void row(const char* stage, double stageRate, const char* primitive, double primitiveRate) {
    // An empty stage leaves the left half blank, so that a second primitive can stand under the
    // first.
    if (stage[0] != '\0') {
        printf("%-36s %8.0f   %-34s %8.0f\n", stage, stageRate, primitive, primitiveRate);
    } else {
        printf("%-36s %8s   %-34s %8.0f\n", "", "", primitive, primitiveRate);
    }
}

class NullStream : public OutputStream {
public:
    void write(char*, int) override {}
    void close() override {}
};

// Where a chunk lies in data, not a copy of it. The list keeps the file's order, and the payload
// made from entry i is payloads[i]; the restore relies on both lists staying in step.
struct Piece {
    size_t offset;
    size_t length;
};

}  // namespace

int main(int argc, char** argv) {
    size_t size = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 64) << 20;
    std::string data = cloudtest::mixedData(size);
    const char key[33] = "k3y-of-the-cloud-folder-32-bytes";
    printf("%zu MiB of mixed data (half random, half text-like), MB/s per CPU second of one "
           "thread\n",
           size >> 20);
    printf("%-36s %8s   %-34s %8s\n", "stage", "MB/s", "bare primitive", "MB/s");

    // Chunking, from a file in the page cache as a backup reads it.
    TempDir dir("codecbench");
    writeFile(dir.file("mixed.bin"), data);
    LocalFS fs(dir.path());
    File file("mixed.bin", &fs);
    std::unique_ptr<FileInputStream> input(file.getInputFile());
    std::vector<Piece> pieces;
    // This stage must come first: it fills pieces, by which the later ones cut data. The file
    // holds the same bytes as data and the chunks come in order, so a running sum gives each
    // offset: chunks of 5,000 and 7,000 bytes become {0, 5000} and {5000, 7000}.
    double chunking = rate(size, [&] {
        ChunkStream chunker(input.get());
        const char* p;
        int n;
        size_t at = 0;
        while (chunker.nextChunk(p, n)) {
            pieces.push_back({at, static_cast<size_t>(n)});
            at += static_cast<size_t>(n);
        }
    });
    double rabin = rate(size, [&] {
        RabinHash32 hash;
        bool matched = false;
        // A pattern the fingerprint (below 2^31) never has: no stop.
        hash.scan(reinterpret_cast<const uint8_t*>(data.data()), size, size, 0xFFFFFFFFu,
                  0xFFFFFFFFu, matched);
    });
    // Differs from the scan above only in the third argument, 0 instead of size. The row's label
    // calls this the run with every byte tested, so the gap between the two figures is the price
    // of the test.
    double rabinTested = rate(size, [&] {
        RabinHash32 hash;
        bool matched = false;
        hash.scan(reinterpret_cast<const uint8_t*>(data.data()), size, 0, 0xFFFFFFFFu,
                  0xFFFFFFFFu, matched);
    });
    row("chunking (ChunkStream, file)", chunking, "Rabin fingerprint loop", rabin);
    row("", 0, "the same, every byte tested", rabinTested);

    // Chunk ids.
    Chunk chunk;
    double ids = rate(size, [&] {
        for (const Piece& p : pieces) chunk.setChunk(&data[p.offset], static_cast<int>(p.length), key, 32);
    });
    double hmac = rate(size, [&] {
        unsigned char mac[20];
        unsigned len = 0;
        HMAC(EVP_sha1(), key, 32, reinterpret_cast<const unsigned char*>(data.data()), size, mac,
             &len);
    });
    row("chunk ids (Chunk, per chunk)", ids, "HMAC-SHA1, one buffer", hmac);

    // Deflate.
    std::vector<char> out(GzipMemberEncoder::bound(ChunkFormat::kMaxChunkSize));
    // out is sized by the encoder's bound for the largest chunk, so one buffer serves each encoder
    // and piece. The encoder comes by reference, so its counters can be read afterwards, and total
    // gathers the output size for the comparison below.
    auto encodeAll = [&](GzipMemberEncoder& e, size_t& total) {
        return rate(size, [&] {
            for (const Piece& p : pieces) total += e.encode(&data[p.offset], p.length, out.data());
        });
    };
    GzipMemberEncoder autoFast;
    GzipMemberEncoder autoZlib(GzipMemberEncoder::Backend::Zlib);
    GzipMemberEncoder deflateFast(GzipMemberEncoder::Backend::Fast,
                                  GzipMemberEncoder::Mode::DeflateOnly);
    GzipMemberEncoder stored(GzipMemberEncoder::Backend::Fast, GzipMemberEncoder::Mode::StoredOnly);
    size_t autoBytes = 0, autoZlibBytes = 0, fastBytes = 0, storedBytes = 0, zlibBytes = 0;
    double rAuto = encodeAll(autoFast, autoBytes);
    double rAutoZlib = encodeAll(autoZlib, autoZlibBytes);
    double rFast = encodeAll(deflateFast, fastBytes);
    double rStored = encodeAll(stored, storedBytes);
    double rZlib = rate(size, [&] {
        z_stream z{};
        // Negative window bits ask zlib for bare deflate data, without header or checksum. The
        // state is set up once and only reset for each piece, so its allocation isn't paid per
        // chunk.
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        for (const Piece& p : pieces) {
            deflateReset(&z);
            z.next_in = reinterpret_cast<Bytef*>(&data[p.offset]);
            z.avail_in = static_cast<uInt>(p.length);
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            // The space used, plus the 10 bytes of header and 8 of trailer that a plain gzip
            // member has, to match the encoders' totals: a buffer of 1,000 with 400 left over
            // counts as 618.
            zlibBytes += out.size() - z.avail_out + 18;
        }
        deflateEnd(&z);
    });
    const char* fastName = GzipMemberEncoder::haveFastBackend() ? "libdeflate" : "zlib (no libdeflate)";
    row("payload encoder (auto)", rAuto, "zlib level 6 deflate", rZlib);
    row("payload encoder (auto, zlib only)", rAutoZlib, "stored blocks + CRC-32", rStored);
    row("", 0, fastName, rFast);
    // The two halves apart: random stretches are even MiBs, text odd ones.
    for (int text = 0; text < 2; ++text) {
        // A new encoder for each half leaves autoFast's counters, printed below, at one pass over
        // the data.
        GzipMemberEncoder e;
        size_t bytes = 0, total = 0;
        // A piece belongs to the half it starts in, even if it runs over the border: offset
        // 0x180000 shifted by 20 gives 1, text. One MiB of data has no text piece at all, hence
        // the guard against a zero size in the percentage.
        for (const Piece& p : pieces) bytes += ((p.offset >> 20) & 1) == size_t(text) ? p.length : 0;
        double r = rate(bytes, [&] {
            for (const Piece& p : pieces) {
                if (((p.offset >> 20) & 1) == size_t(text))
                    total += e.encode(&data[p.offset], p.length, out.data());
            }
        });
        printf("  encoder on %s chunks: %.0f MB/s, %.1f %% of their size\n",
               text ? "text" : "random", r, 100.0 * total / (bytes ? bytes : 1));
    }
    // Read before the payload stage runs autoFast again, as the share printed here is of a single
    // pass.
    const GzipMemberEncoder::Counters& c = autoFast.counters();
    printf("  encoder: %llu stored, %llu deflated; %llu bytes sampled to decide (%.1f %% of "
           "the input)\n",
           static_cast<unsigned long long>(c.storedMembers),
           static_cast<unsigned long long>(c.deflatedMembers),
           static_cast<unsigned long long>(c.sampledBytes), 100.0 * c.sampledBytes / size);
    printf("  output: auto %zu, auto zlib-only %zu, %s %zu, zlib-6 %zu bytes; auto is %+.2f %% "
           "of zlib-6\n",
           autoBytes, autoZlibBytes, fastName, fastBytes, zlibBytes,
           100.0 * (double(autoBytes) / zlibBytes - 1));

    // Payloads as a Block Put makes them (without the TLV copies).
    CloudFolder folder;
    folder.init(1, true, true, key);
    std::vector<std::string> payloads;
    payloads.reserve(pieces.size());
    char iv[17] = "0123456789abcdef";
    std::vector<char> body(16 + out.size() + 16);
    NullStream sink;
    MD5Stream md5;
    size_t payloadBytes = 0;
    double rPayload = rate(size, [&] {
        for (const Piece& p : pieces) {
            // The payload is built in place: a byte of 1, the 16 bytes of iv, then from byte 17
            // the compressed and encrypted data. Encoding straight to that spot spares a move. The
            // encryption returns a new length, and that one, not the encoder's, goes into the
            // digest and the payload.
            size_t n = autoFast.encode(&data[p.offset], p.length, body.data() + 17);
            n = static_cast<size_t>(aesCbcEncryptInPlace(
                folder.getAesEncryptKey(), iv, reinterpret_cast<unsigned char*>(body.data() + 17),
                static_cast<int>(n)));
            body[0] = 1;
            memcpy(body.data() + 1, iv, 16);
            md5.init(&sink);
            md5.write(body.data(), static_cast<int>(n + 17));
            md5.close();
            payloads.emplace_back(body.data(), n + 17);
            payloadBytes += n + 17;
        }
    });
    double aesRaw = rate(size, [&] {
        unsigned char k[32] = {1}, v[16] = {2};
        int len = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, v);
        // Encrypting in place needs a copy, or the later stages would find data changed. The
        // copy's cost is in the figure.
        std::string copy = data;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&copy[0]), &len,
                          reinterpret_cast<const unsigned char*>(copy.data()),
                          static_cast<int>(size));
        EVP_CIPHER_CTX_free(ctx);
    });
    double rAes = rate(payloadBytes, [&] {
        for (std::string& p : payloads) {
            std::vector<unsigned char> b(p.begin() + 17, p.end());
            // The old ciphertext serves as input, since its content doesn't matter to the speed.
            // Sixteen bytes are held back for the padding: 112 bytes give 96 of input, and a full
            // block of padding brings them to 112 again.
            size_t plain = b.size() - 16;
            aesCbcEncryptInPlace(folder.getAesEncryptKey(), iv, b.data(), static_cast<int>(plain));
        }
    });
    double rMd5 = rate(payloadBytes, [&] {
        for (std::string& p : payloads) {
            md5.init(&sink);
            md5.write(&p[0], static_cast<int>(p.size()));
            md5.close();
        }
    });
    double md5Raw = rate(size, [&] {
        unsigned char d[16];
        EVP_Digest(data.data(), size, d, nullptr, EVP_md5(), nullptr);
    });
    row("AES-256-CBC per payload (with copy)", rAes, "AES-256-CBC, one buffer", aesRaw);
    row("MD5Stream per payload", rMd5, "MD5, one buffer", md5Raw);
    row("whole payload: deflate, AES, MD5", rPayload, "", 0);
    printf("  payloads: %zu bytes for %zu plain (%.1f %%)\n", payloadBytes, size,
           100.0 * payloadBytes / size);

    // Restore.
    std::unique_ptr<char[]> plain(new char[ChunkFormat::kMaxChunkSize]);
    auto decodeAll = [&](GzipMemberDecoder::Backend backend) {
        ChunkPayloadReader reader(backend);
        Chunk name;
        return rate(size, [&] {
            for (size_t i = 0; i < pieces.size(); ++i) {
                // The expected id is worked out from the original bytes inside the timing, so the
                // figure holds this id calculation on top of what the reader does.
                name.setChunk(&data[pieces[i].offset], static_cast<int>(pieces[i].length), key, 32);
                BufferInputStream in(payloads[i].data(), static_cast<int>(payloads[i].size()));
                reader.decode(folder, name.getChunkId(), &in, plain.get(),
                              static_cast<int>(pieces[i].length));
            }
        });
    };
    double rRestoreFast = decodeAll(GzipMemberDecoder::Backend::Fast);
    double rRestoreZlib = decodeAll(GzipMemberDecoder::Backend::Zlib);
    double rStream = rate(size, [&] {
        for (std::string& p : payloads) {
            // Byte 0 is skipped, so decrypt starts at the IV. The filters form a chain, in to
            // decrypt to inflate, each reading from the one before, and are made anew for each
            // payload.
            BufferInputStream in(p.data() + 1, static_cast<int>(p.size() - 1));
            EncryptedInputStream decrypt;
            CompressedInputStream inflate;
            decrypt.initializeStream(&in, folder.getAesDecryptKey());
            inflate.initializeStream(&decrypt);
            // A read may give less than asked, so it is repeated until nothing more comes, with
            // the space offered shrinking by what has arrived.
            int total = 0, n;
            while ((n = inflate.read(plain.get() + total, ChunkFormat::kMaxChunkSize - total)) > 0)
                total += n;
        }
    });
    row("restore decode + id check (fast)", rRestoreFast, "stream filters, no id check", rStream);
    row("restore decode + id check (zlib)", rRestoreZlib, "", 0);

    // TLS: full-record writes to a loopback peer.
    tlstest::TestPKI pki;
    tlstest::TestTLSServer server(pki.leaf("portal.zylor.test"), tlstest::TestTLSServer::SINK);
    SSLCtx ctx(TLSv1_CLIENT);
    ctx.loadTrustedCAs(pki.caFile().c_str());
    SSLSocket socket(&ctx);
    sockaddr_storage a = server.address();
    socket.Connect(&a, server.port());
    // Done before the clock starts, so the key exchange isn't in the figure for writes.
    if (!tlstest::clientHandshake(socket.getSSL(), socket.getSocket())) {
        fprintf(stderr, "TLS handshake failed\n");
        return 1;
    }
    // At most 64 MiB go over the socket, and the rate is taken over just these: a run with 256 MiB
    // still sends 64.
    const size_t tlsBytes = std::min<size_t>(size, 64u << 20);
    SSLOutputStream tls(socket.getSSL());
    double rTls = rate(tlsBytes, [&] {
        // 16,384 bytes are the most plaintext a TLS record may carry, so a full write can fill
        // one.
        for (size_t at = 0; at < tlsBytes; at += 16384)
            tls.write(&data[at], static_cast<int>(std::min<size_t>(16384, tlsBytes - at)));
        tls.flush();
    });
    server.waitReceived(tlsBytes, 60000);
    const SSL_CIPHER* cipher = SSL_get_current_cipher(socket.getSSL());
    const char* cipherName = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "?";
    double gcm = rate(size, [&] {
        unsigned char k[32] = {1}, v[12] = {2}, tag[16];
        int len = 0;
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(x, EVP_aes_256_gcm(), nullptr, k, v);
        std::string copy = data;
        EVP_EncryptUpdate(x, reinterpret_cast<unsigned char*>(&copy[0]), &len,
                          reinterpret_cast<const unsigned char*>(copy.data()),
                          static_cast<int>(size));
        EVP_EncryptFinal_ex(x, tag, &len);
        EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(x);
    });
    // AES-256-GCM is the yardstick whatever the handshake picked; the cipher's name in the label
    // tells whether like is compared with like.
    std::string tlsLabel = std::string("TLS writes (") + cipherName + ")";
    row(tlsLabel.c_str(), rTls, "AES-256-GCM, one buffer", gcm);

    // A new file costs chunking, its id twice (cut, then re-read and checked
    // before sending), the encoder, and AES, MD5 and TLS over the payload.
    double share = double(payloadBytes) / size;
    // 1e3 over MB/s is nanoseconds per byte: 500 MB/s is 2 ns. AES, MD5 and TLS were measured per
    // payload byte, so share turns them into a cost per plain byte: at 0.6, 2 ns count as 1.2.
    double nsPerByte = 1e3 / chunking + 2e3 / ids + 1e3 / rAuto +
                       share * (1e3 / rAes + 1e3 / rMd5 + 1e3 / rTls);
    // The same step back: 10 ns per byte is 100 MB/s. The three percentages leave out AES, MD5 and
    // TLS, so they add up to less than 100.
    printf("sum of the stages for new mixed data: %.1f ns per byte, %.0f MB/s per core "
           "(encoder %.0f %%, chunking %.0f %%, ids %.0f %%)\n",
           nsPerByte, 1e3 / nsPerByte, 100 * (1e3 / rAuto) / nsPerByte,
           100 * (1e3 / chunking) / nsPerByte, 100 * (2e3 / ids) / nsPerByte);
    return 0;
}
