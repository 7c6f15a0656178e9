// The core codec's JPEG decoder over libjpeg.
//
// libjpeg reports fatal errors through error_exit, which must not return. The error
// manager object longjmps from there back into its Run(), the one place that calls into
// libjpeg, and Run() turns the error into a decoder status. No C++ object with a
// destructor lives between the setjmp and the libjpeg call, so the jump skips nothing.
#include "ombrix/jpeg_objects.h"

#include "ombrix/ref_counted.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace ombrix {
namespace {

// The stream object only carries the provider to the decompressor's source.
class StreamObject final : public RefCounted<StreamObject, TVXLibStream> {
public:
    // The provider must not be null, as it is called at once. The added reference keeps it alive
    // for as long as the stream object holds it.
    explicit StreamObject(TVXStreamProvider* provider)
        : provider_(provider) {
        provider->AddRef();
    }
    TVXStreamProvider* Provider() const { return provider_.get(); }

private:
    friend class RefCounted<StreamObject, TVXLibStream>;
    ~StreamObject() = default;
    Ref<TVXStreamProvider> provider_;
};

class ErrorManagerObject final : public RefCounted<ErrorManagerObject, TVXLibJPEGErrorManager> {
public:
    ErrorManagerObject() {
        // Fills in the whole handler table, so it has to come before the four overrides below.
        jpeg_std_error(&pub_.err);
        pub_.err.error_exit = ErrorExit;
        pub_.err.emit_message = EmitMessage;
        pub_.err.output_message = OutputMessage;
        pub_.err.reset_error_mgr = Reset;
        pub_.owner = this;
    }

    Status WarningCount(int32_t* count) override {
        if (!count) return kOmbrixPointer;
        *count = warnings_;
        return kOmbrixOk;
    }
    Status LastMessageCode(int32_t* code) override {
        if (!code) return kOmbrixPointer;
        *code = lastMessage_;
        return kOmbrixOk;
    }

    jpeg_error_mgr* Manager() { return &pub_.err; }

    // Runs one libjpeg call; a fatal error comes back here and leaves as a decoder status.
    template <class F> Status Run(j_decompress_ptr cinfo, F& call) noexcept {
        // setjmp gives 0 on the first pass and 1 when ErrorExit jumps back, by which time
        // fatalCode_ is set. The jump target is good only while this frame is live, so a libjpeg
        // call that may fail has to be made through Run.
        if (setjmp(jump_) != 0) return VXLibDecoderStatus(fatalCode_);
        call(cinfo);
        return kOmbrixOk;
    }

private:
    friend class RefCounted<ErrorManagerObject, TVXLibJPEGErrorManager>;
    ~ErrorManagerObject() = default;

    struct Public {
        jpeg_error_mgr err; // first: libjpeg sees a jpeg_error_mgr
        ErrorManagerObject* owner;
    };
    // cinfo->err points at the first member of Public, so the cast recovers the whole struct and,
    // through owner, the object. Moving err from first place would break this.
    static ErrorManagerObject* Owner(j_common_ptr cinfo) {
        return reinterpret_cast<Public*>(cinfo->err)->owner;
    }

    static void ErrorExit(j_common_ptr cinfo) {
        ErrorManagerObject* m = Owner(cinfo);
        const int code = m->pub_.err.msg_code;
        // Finishing before every row was read: the caller already knows; carry on.
        if (code == JERR_TOO_LITTLE_DATA) return;
        // A code outside the range is reported as 0, so VXLibDecoderStatus gets only values from 0
        // up to, but not including, the limit.
        m->fatalCode_ = code >= 0 && code < kVXLibDecoderCodeLimit ? code : 0;
        std::longjmp(m->jump_, 1);
    }
    static void EmitMessage(j_common_ptr cinfo, int level) {
        // libjpeg passes -1 for a warning about damaged data and 0 or more for trace messages,
        // which are dropped here.
        if (level != -1) return;
        ErrorManagerObject* m = Owner(cinfo);
        ++m->warnings_;
        m->lastMessage_ = m->pub_.err.msg_code;
    }
    // Replaces libjpeg's default, which prints to stderr.
    static void OutputMessage(j_common_ptr) {}
    // libjpeg calls this when it starts on a new datastream, so the warning count and last code
    // belong to one image. fatalCode_ needs no reset, as ErrorExit sets it before each jump.
    static void Reset(j_common_ptr cinfo) {
        ErrorManagerObject* m = Owner(cinfo);
        m->warnings_ = 0;
        m->lastMessage_ = 0;
        m->pub_.err.num_warnings = 0;
        m->pub_.err.msg_code = 0;
    }

    OMBRIX_RESERVED_IMPL(3)
    OMBRIX_RESERVED_IMPL(4)
    OMBRIX_RESERVED_IMPL(5)

    Public pub_{};
    std::jmp_buf jump_;
    int fatalCode_ = 0;
    int32_t warnings_ = 0;
    int32_t lastMessage_ = 0;
};

// Source manager reading through the provider; at the end of the data it supplies an
// end-of-image marker so that the decoder finishes what it has.
struct ProviderSource {
    jpeg_source_mgr pub; // first: libjpeg sees a jpeg_source_mgr
    // Not counted here; the decompressor's stream_ keeps the provider alive.
    TVXStreamProvider* provider = nullptr;
    std::vector<JOCTET> buffer;

    static ProviderSource* Of(j_decompress_ptr cinfo) {
        return reinterpret_cast<ProviderSource*>(cinfo->src);
    }
    static void Init(j_decompress_ptr) {}
    static boolean Fill(j_decompress_ptr cinfo) {
        ProviderSource* s = Of(cinfo);
        int64_t n = 0;
        try {
            if (s->provider->ProviderRead(s->buffer.data(), static_cast<int64_t>(s->buffer.size()),
                                          &n) < 0)
                n = 0;
        } catch (...) { // a provider must not throw; if one does, its data ends here
            n = 0;
        }
        // A count larger than the buffer also ends the data, since libjpeg would otherwise read
        // past the buffer. The warning goes through EmitMessage, so a cut-off file shows in
        // WarningCount. Two bytes always fit because SetSource demands at least 16.
        if (n <= 0 || n > static_cast<int64_t>(s->buffer.size())) {
            WARNMS(cinfo, JWRN_JPEG_EOF);
            s->buffer[0] = 0xFF;
            s->buffer[1] = JPEG_EOI;
            n = 2;
        }
        s->pub.next_input_byte = s->buffer.data();
        s->pub.bytes_in_buffer = static_cast<size_t>(n);
        // TRUE tells libjpeg that bytes are ready; this source never asks it to suspend.
        return TRUE;
    }
    static void Skip(j_decompress_ptr cinfo, long count) {
        ProviderSource* s = Of(cinfo);
        if (count <= 0) return;
        // Skipping 100 bytes with 30 buffered drops the 30 and refills; if 64 arrive, they go too,
        // and after the next refill the pointer moves on by the last 6. Past the end of the data
        // each Fill still supplies 2 bytes, so the loop ends.
        while (count > static_cast<long>(s->pub.bytes_in_buffer)) {
            count -= static_cast<long>(s->pub.bytes_in_buffer);
            Fill(cinfo);
        }
        s->pub.next_input_byte += count;
        s->pub.bytes_in_buffer -= static_cast<size_t>(count);
    }
    static void Term(j_decompress_ptr) {}
};

class DecompressorObject;

// A saved marker; valid while the decompressor's marker list is the one it came from.
class MarkerObject final : public RefCounted<MarkerObject, TVXLibJPEGMarker> {
public:
    MarkerObject(DecompressorObject* owner, jpeg_saved_marker_ptr marker, uint64_t generation);

    Status MarkerCode(int32_t* code) override;
    Status MarkerData(const uint8_t** data) override;
    Status MarkerLength(int32_t* length) override;
    Status NextMarker(TVXLibJPEGMarker** next) override;

private:
    friend class RefCounted<MarkerObject, TVXLibJPEGMarker>;
    ~MarkerObject() = default;
    bool Current() const;

    OMBRIX_RESERVED_IMPL(3)
    OMBRIX_RESERVED_IMPL(4)
    OMBRIX_RESERVED_IMPL(5)

    Ref<TVXLibJPEGDecompressor> owner_;
    // Points into memory that libjpeg owns and frees, so it may be followed only after Current()
    // has returned true.
    jpeg_saved_marker_ptr marker_;
    uint64_t generation_;
};

// Hands a 32-bit value out.
template <class T> Status Out(int32_t* out, T value) {
    if (!out) return kOmbrixPointer;
    *out = static_cast<int32_t>(value);
    return kOmbrixOk;
}

// Drives one libjpeg decompressor through a fixed order of calls: AttachErrorHandler, InitDecoder,
// SetSource, ReadHeader, StartDecoding, ReadRows until all rows are out, then FinishDecoding.
// SaveMarkers belongs before ReadHeader, and the colour, DCT and scale settings between ReadHeader
// and StartDecoding. Steps that need the created state or a source return kOmbrixUnexpected
// without it.
class DecompressorObject final : public RefCounted<DecompressorObject, TVXLibJPEGDecompressor> {
public:
    // Zeroing makes the getters give 0 before InitDecoder and lets the source tests see a null
    // src.
    DecompressorObject() { std::memset(&cinfo_, 0, sizeof cinfo_); }

    Status AttachErrorHandler(TVXLibJPEGErrorManager* manager) override {
        // Only this module's managers can hold libjpeg's error state.
        auto* m = dynamic_cast<ErrorManagerObject*>(manager);
        // A null manager ends up here too, as dynamic_cast of null gives null.
        if (!m) return kOmbrixInvalidArg;
        if (created_) return kOmbrixUnexpected; // libjpeg keeps the manager it started with
        // Counted before the reset, so attaching the manager already held cannot drop its last
        // reference on the way.
        m->AddRef();
        err_.reset(m);
        cinfo_.err = m->Manager();
        return kOmbrixOk;
    }

    Status InitDecoder() override {
        if (created_) return kOmbrixUnexpected;
        if (!err_.get()) return kOmbrixUnexpected;
        auto call = [](j_decompress_ptr c) {
            // libjpeg compares this version and struct size with its own and reports a mismatch as
            // a fatal error, which is why a manager must be attached first. It also clears the
            // struct apart from the error manager, so earlier settings are lost.
            jpeg_CreateDecompress(c, JPEG_LIB_VERSION, sizeof *c);
        };
        const Status s = err_->Run(&cinfo_, call);
        // Stays false after a failure, so neither DoneDecoder nor the destructor destroys a
        // half-made decompressor.
        if (s >= 0) created_ = true;
        ++generation_;
        return s;
    }
    // May be called with nothing created. The error manager stays attached, so InitDecoder can
    // follow directly, but SetSource must be called again.
    Status DoneDecoder() override {
        ++generation_;
        if (created_) jpeg_destroy_decompress(&cinfo_);
        created_ = false;
        cinfo_.src = nullptr;
        return kOmbrixOk;
    }

    Status SetSource(TVXLibStream* stream, int32_t bufferSize) override {
        auto* s = dynamic_cast<StreamObject*>(stream);
        if (!s) return kOmbrixInvalidArg;
        if (bufferSize < 16 || bufferSize > (1 << 24)) return kOmbrixInvalidArg;
        // Creating the decompressor clears cinfo_.src, so a source set earlier would be lost.
        if (!created_) return kOmbrixUnexpected;
        return Guarded([&] {
            // The allocation can throw, so it comes before the source's fields change.
            source_.buffer.resize(static_cast<size_t>(bufferSize));
            source_.pub.init_source = ProviderSource::Init;
            source_.pub.fill_input_buffer = ProviderSource::Fill;
            source_.pub.skip_input_data = ProviderSource::Skip;
            source_.pub.resync_to_restart = jpeg_resync_to_restart;
            source_.pub.term_source = ProviderSource::Term;
            // An empty buffer makes libjpeg call Fill on its first read and drops what was left of
            // an earlier stream.
            source_.pub.bytes_in_buffer = 0;
            source_.pub.next_input_byte = nullptr;
            source_.provider = s->Provider();
            s->AddRef();
            stream_.reset(s); // the old stream goes only after the switch
            cinfo_.src = &source_.pub;
            return kOmbrixOk;
        });
    }

    Status ReadHeader(int32_t requireImage) override {
        if (!cinfo_.src) return kOmbrixUnexpected;
        // Moved on before the call, so markers handed out earlier are refused even if the read
        // fails.
        ++generation_;
        // With TRUE, a stream that holds only tables and no image is a fatal error; with FALSE it
        // is accepted.
        const boolean require = requireImage != 0 ? TRUE : FALSE;
        return Call([require](j_decompress_ptr c) { jpeg_read_header(c, require); });
    }
    // Acts on markers read afterwards. At most lengthLimit bytes of each are kept, and a limit of
    // 0 stops saving that code.
    Status SaveMarkers(int32_t code, int32_t lengthLimit) override {
        if (lengthLimit < 0) return kOmbrixInvalidArg;
        return Call([code, lengthLimit](j_decompress_ptr c) {
            jpeg_save_markers(c, code, static_cast<unsigned>(lengthLimit));
        });
    }
    Status StartDecoding() override {
        if (!cinfo_.src) return kOmbrixUnexpected;
        return Call([](j_decompress_ptr c) { jpeg_start_decompress(c); });
    }
    // libjpeg works out the output size and component count in StartDecoding, after scaling and
    // colour choice, so size row buffers from these values only then.
    Status OutputWidth(int32_t* value) override { return Out(value, cinfo_.output_width); }
    Status OutputHeight(int32_t* value) override { return Out(value, cinfo_.output_height); }
    Status OutputComponents(int32_t* value) override {
        return Out(value, cinfo_.output_components);
    }
    Status OutputScanline(int32_t* value) override { return Out(value, cinfo_.output_scanline); }
    // May deliver fewer rows than asked for, so callers loop, moving on by done. Each entry of
    // rows must have room for OutputWidth times OutputComponents samples.
    Status ReadRows(uint8_t** rows, int32_t count, int32_t* done) override {
        if (!done) return kOmbrixPointer;
        *done = 0;
        if (!rows || count < 0) return kOmbrixInvalidArg;
        JDIMENSION n = 0;
        const Status s = Call([rows, count, &n](j_decompress_ptr c) {
            // A fatal error jumps out before this assignment, so n is still 0 and done reports no
            // rows.
            n = jpeg_read_scanlines(c, rows, static_cast<JDIMENSION>(count));
        });
        *done = static_cast<int32_t>(n);
        return s;
    }
    Status FinishDecoding() override {
        if (!cinfo_.src) return kOmbrixUnexpected;
        // Finishing releases libjpeg's memory for this image, saved markers included, so marker
        // data must be copied out before this call.
        ++generation_;
        return Call([](j_decompress_ptr c) { jpeg_finish_decompress(c); });
    }

    Status SetOutColorSpace(int32_t space) override {
        // Relies on the enum order from JCS_UNKNOWN to JCS_YCCK; the extended orders such as
        // JCS_EXT_BGR lie above it and are refused.
        if (space < JCS_UNKNOWN || space > JCS_YCCK) return kOmbrixInvalidArg;
        // Callers get RGB blue first, whether it was converted or stored as RGB.
        cinfo_.out_color_space = space == JCS_RGB ? JCS_EXT_BGR : static_cast<J_COLOR_SPACE>(space);
        return kOmbrixOk;
    }
    // Undoes the swap in SetOutColorSpace: a caller that set JCS_RGB reads JCS_RGB back, although
    // the struct holds JCS_EXT_BGR.
    Status OutColorSpace(int32_t* space) override {
        return Out(space, cinfo_.out_color_space == JCS_EXT_BGR ? JCS_RGB : cinfo_.out_color_space);
    }
    Status JpegColorSpace(int32_t* space) override { return Out(space, cinfo_.jpeg_color_space); }
    Status SetDctMethod(int32_t method) override {
        if (method < JDCT_ISLOW || method > JDCT_FLOAT) return kOmbrixInvalidArg;
        cinfo_.dct_method = static_cast<J_DCT_METHOD>(method);
        return kOmbrixOk;
    }
    Status DensityUnit(int32_t* unit) override { return Out(unit, cinfo_.density_unit); }
    Status DensityX(int32_t* density) override { return Out(density, cinfo_.X_density); }
    Status DensityY(int32_t* density) override { return Out(density, cinfo_.Y_density); }
    Status IsProgressive(int32_t* progressive) override {
        return Out(progressive, cinfo_.progressive_mode ? 1 : 0);
    }
    Status ImageWidth(int32_t* value) override { return Out(value, cinfo_.image_width); }
    Status ImageHeight(int32_t* value) override { return Out(value, cinfo_.image_height); }
    // The fraction is a request that libjpeg meets with a ratio it supports, rounding sizes up:
    // 1/2 turns a width of 1001 into 501.
    Status SetScale(int32_t numerator, int32_t denominator) override {
        if (numerator <= 0 || denominator <= 0) return kOmbrixInvalidArg;
        cinfo_.scale_num = static_cast<unsigned>(numerator);
        cinfo_.scale_denom = static_cast<unsigned>(denominator);
        return kOmbrixOk;
    }
    Status FirstMarker(TVXLibJPEGMarker** marker) override {
        if (!marker) return kOmbrixPointer;
        *marker = nullptr;
        // Having no saved markers is a success with a null marker, not an error.
        if (!created_ || !cinfo_.marker_list) return kOmbrixOk;
        return Guarded([&] {
            *marker = new MarkerObject(this, cinfo_.marker_list, generation_);
            return kOmbrixOk;
        });
    }
    Status IsArithmeticCoded(int32_t* arithmetic) override {
        return Out(arithmetic, cinfo_.arith_code ? 1 : 0);
    }

    uint64_t Generation() const { return generation_; }

private:
    friend class RefCounted<DecompressorObject, TVXLibJPEGDecompressor>;
    ~DecompressorObject() {
        // Runs before the members are destroyed, so the error manager and source that cinfo_
        // points to still exist.
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    // Checks the created state and then goes through Run, so fatal errors in these steps come back
    // as a status.
    template <class F> Status Call(F call) {
        if (!created_) return kOmbrixUnexpected;
        return err_->Run(&cinfo_, call);
    }

    OMBRIX_RESERVED_IMPL(3)
    OMBRIX_RESERVED_IMPL(4)
    OMBRIX_RESERVED_IMPL(5)

    jpeg_decompress_struct cinfo_;
    Ref<ErrorManagerObject> err_;
    ProviderSource source_;
    // Holds the stream, and through it the provider that source_ reads from.
    Ref<StreamObject> stream_;
    bool created_ = false;
    // Counts the events that free the saved markers; marker objects compare it.
    uint64_t generation_ = 0;
};

MarkerObject::MarkerObject(DecompressorObject* owner, jpeg_saved_marker_ptr marker,
                           uint64_t generation)
    : marker_(marker)
    , generation_(generation) {
    // The marker's own reference keeps the decompressor alive, so Current() can ask it even after
    // the caller has released it.
    owner->AddRef();
    owner_.reset(owner);
}

bool MarkerObject::Current() const {
    // A marker made at count 3 answers while the count is 3; once FinishDecoding makes it 4, its
    // methods return kOmbrixUnexpected. The cast holds because the constructor takes only a
    // DecompressorObject.
    return static_cast<DecompressorObject*>(owner_.get())->Generation() == generation_;
}

Status MarkerObject::MarkerCode(int32_t* code) {
    if (!Current()) return kOmbrixUnexpected;
    return Out(code, marker_->marker);
}
// Lends libjpeg's own bytes without a copy; they last only as long as the marker is current.
Status MarkerObject::MarkerData(const uint8_t** data) {
    if (!data) return kOmbrixPointer;
    if (!Current()) return kOmbrixUnexpected;
    *data = marker_->data;
    return kOmbrixOk;
}
Status MarkerObject::MarkerLength(int32_t* length) {
    if (!Current()) return kOmbrixUnexpected;
    // This is the number of bytes saved, which the limit given to SaveMarkers may have made
    // shorter than the marker in the file.
    return Out(length, marker_->data_length);
}
Status MarkerObject::NextMarker(TVXLibJPEGMarker** next) {
    if (!next) return kOmbrixPointer;
    *next = nullptr;
    if (!Current()) return kOmbrixUnexpected;
    // The end of the list is a success with a null next, so a walk stops on null rather than on a
    // status.
    if (!marker_->next) return kOmbrixOk;
    return Guarded([&] {
        *next = new MarkerObject(static_cast<DecompressorObject*>(owner_.get()), marker_->next,
                                 generation_);
        return kOmbrixOk;
    });
}

} // namespace

TVXLibStream* NewJpegStream(TVXStreamProvider* provider) {
    return new StreamObject(provider);
}
// A manager has one jump target and one set of counters, so give each decompressor its own.
TVXLibJPEGErrorManager* NewJpegErrorManager() {
    return new ErrorManagerObject;
}
TVXLibJPEGDecompressor* NewJpegDecompressor() {
    return new DecompressorObject;
}

} // namespace ombrix
