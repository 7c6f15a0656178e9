// TVXNativeJPEG: the decoder interface over the IJG library (libjpeg API 62).
//
// libjpeg reports fatal errors by calling error_exit, which must not return. Here it
// longjmps back into Guarded(), the one place that calls into libjpeg; Guarded() then
// raises EVXJpegException in ordinary C++ context. No C++ object with a destructor lives
// between the setjmp and the libjpeg call, so the jump skips nothing.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <jerror.h>
#include <jpeglib.h>

#include "io/jpeg_engine.h"
#include "io/vx_stream.h"
#include "settings/errors.h"

namespace vistrel {

namespace {

constexpr int kSourceBufferSize = 65536;

struct ErrorManager {
    jpeg_error_mgr pub; // first: libjpeg sees a jpeg_error_mgr
    // Valid only while the Guarded() call that filled it is still running, so each guarded call
    // fills it anew.
    std::jmp_buf jump;  // where error_exit returns to
    int warnings = 0;
    int lastMessage = 0;
    // Written by ErrorExit just before the jump and read by Guarded() after it. It lives in this
    // heap object, so the jump cannot disturb its value.
    int fatalCode = 0;
    std::atomic<bool>* abortFlag = nullptr;
};

// The cast holds only because pub is the first member and AttachErrorHandler points cinfo->err at
// an ErrorManager.
ErrorManager* Manager(j_common_ptr cinfo) {
    return reinterpret_cast<ErrorManager*>(cinfo->err);
}

void ErrorExit(j_common_ptr cinfo) {
    ErrorManager* m = Manager(cinfo);
    if (m->abortFlag) m->abortFlag->store(true);
    const int code = m->pub.msg_code;
    // Finishing before every row was read: the caller already knows; carry on.
    if (code == JERR_TOO_LITTLE_DATA) return;
    m->fatalCode = code;
    std::longjmp(m->jump, 1);
}

// libjpeg passes level -1 for a warning about damaged data and 0 or more for trace messages. Only
// warnings are counted, and decoding goes on after them.
void EmitMessage(j_common_ptr cinfo, int level) {
    ErrorManager* m = Manager(cinfo);
    if (level != -1) return;
    ++m->warnings;
    m->lastMessage = m->pub.msg_code;
}

void OutputMessage(j_common_ptr) {}

// libjpeg calls this when it begins reading a new datastream, so the warning count and last
// message describe the current image only.
void ResetErrorManager(j_common_ptr cinfo) {
    ErrorManager* m = Manager(cinfo);
    m->warnings = 0;
    m->lastMessage = 0;
    m->pub.num_warnings = 0;
    m->pub.msg_code = 0;
}

[[noreturn]] void RaiseFor(int code) {
    if (code == JERR_SOF_UNSUPPORTED)
        throw EVXJpegException(Format("%s (#%d)", "Unsupported JPEG process", code + 1), code);
    throw EVXJpegException(Format("JPEG Corrupted (#%d)", code + 1), code);
}

// Source manager over a TVXStream with a 64 KiB buffer.
struct StreamSource {
    jpeg_source_mgr pub;
    TVXStream* stream = nullptr;
    std::atomic<bool>* abortFlag = nullptr;
    bool gotBytes = false;
    JOCTET buffer[kSourceBufferSize];
};

void InitSource(j_decompress_ptr) {}

// Refills the whole buffer and returns TRUE in every case, so libjpeg is never asked to suspend
// and wait for more data.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    int64_t n = 0;
    try {
        n = src->stream->Read(src->buffer, kSourceBufferSize);
    } catch (...) {
        // An exception must not travel through libjpeg's C frames, so a failing stream is treated
        // like one that has ended.
        n = 0;
    }
    if (n <= 0) {
        // An image cut short after some bytes still yields its decoded part; only a stream that
        // gave nothing at all sets the flag.
        if (!src->gotBytes && src->abortFlag) src->abortFlag->store(true);
        // Goes through EmitMessage at level -1, so a truncated stream shows up in WarningCount().
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // A synthetic end-of-image marker lets the decoder finish what it has.
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    } else {
        src->gotBytes = true;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(n);
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    if (count <= 0) return;
    // Example: skipping 100000 bytes with 65536 buffered leaves 34464, refills, then steps 34464
    // into the new data. Past the end of the stream each refill still supplies two bytes, so the
    // count keeps shrinking and the loop ends.
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        FillInputBuffer(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

// Unread buffered bytes are not handed back, so after decoding the stream may stand beyond the end
// of the image.
void TermSource(j_decompress_ptr) {}

class TVXNativeJPEG final : public TVXGenericJPEG {
public:
    // Runs before the members are destroyed, so the error manager and source that cinfo_ points to
    // still exist while libjpeg releases its memory.
    ~TVXNativeJPEG() override {
        if (initialised_) jpeg_destroy_decompress(&cinfo_);
    }

    // Clears cinfo_.err too, so AttachErrorHandler has to come after this call.
    void CreateDecoder() override { std::memset(&cinfo_, 0, sizeof cinfo_); }
    void FreeDecoder() override {}
    void CreateErrorHandler(std::atomic<bool>* abortFlag) override {
        err_ = std::make_unique<ErrorManager>();
        // Fills in the default handlers and message tables; the four assignments below must follow
        // it or they would be overwritten.
        jpeg_std_error(&err_->pub);
        err_->pub.error_exit = ErrorExit;
        err_->pub.emit_message = EmitMessage;
        err_->pub.output_message = OutputMessage;
        err_->pub.reset_error_mgr = ResetErrorManager;
        err_->abortFlag = abortFlag;
    }
    void FreeErrorHandler() override {}
    void AttachErrorHandler() override { cinfo_.err = &err_->pub; }
    // Afterwards a fatal error reaches the caller only as an exception. The flag held by the
    // source is separate and stays set up.
    void DetachAbortFlag() override {
        if (err_) err_->abortFlag = nullptr;
    }
    int WarningCount() override { return err_ ? err_->warnings : 0; }
    int LastMessageCode() override { return err_ ? err_->lastMessage : 0; }

    // jpeg_CreateDecompress compares the header's version and structure size with the library's
    // and fails on a mismatch. It also clears the structure except for the error manager, so
    // attach the error handler before this call and set the source after it.
    void InitDecoder() override {
        Guarded([](j_decompress_ptr c) { jpeg_CreateDecompress(c, JPEG_LIB_VERSION, sizeof *c); });
        // Reached only when creation succeeded; after a failure neither DoneDecoder nor the
        // destructor touches the structure.
        initialised_ = true;
    }
    void DoneDecoder() override {
        if (!initialised_) return;
        jpeg_destroy_decompress(&cinfo_);
        // Keeps the destructor, or a second call, from destroying the decoder twice.
        initialised_ = false;
    }

    void SetSource(TVXStream& stream, std::atomic<bool>* abortFlag) override {
        if (!source_) source_ = std::make_unique<StreamSource>();
        StreamSource& s = *source_;
        s.pub.init_source = InitSource;
        s.pub.fill_input_buffer = FillInputBuffer;
        s.pub.skip_input_data = SkipInputData;
        s.pub.resync_to_restart = jpeg_resync_to_restart;
        s.pub.term_source = TermSource;
        // An empty buffer makes libjpeg's first read go to FillInputBuffer. InitSource does
        // nothing, so the whole starting state is set here, also when the object is reused for
        // another stream.
        s.pub.bytes_in_buffer = 0;
        s.pub.next_input_byte = nullptr;
        // Only the address is kept: the stream must outlive decoding.
        s.stream = &stream;
        s.abortFlag = abortFlag;
        s.gotBytes = false;
        cinfo_.src = &s.pub;
    }
    void FreeSource() override {
        cinfo_.src = nullptr;
        source_.reset();
    }

    // With requireImage set, a stream holding only tables is a fatal error. The header also sets
    // the default output colour space, so choose another one after this call.
    void ReadHeader(bool requireImage) override {
        const boolean require = requireImage ? TRUE : FALSE;
        Guarded([require](j_decompress_ptr c) { jpeg_read_header(c, require); });
    }
    // Must precede ReadHeader, because libjpeg stores markers while it parses them. Markers longer
    // than the limit are cut to it.
    void SaveMarkers(int code, unsigned lengthLimit) override {
        Guarded(
            [code, lengthLimit](j_decompress_ptr c) { jpeg_save_markers(c, code, lengthLimit); });
    }
    void StartDecoding() override {
        Guarded([](j_decompress_ptr c) { jpeg_start_decompress(c); });
    }
    // Computed by jpeg_start_decompress with the scale applied: a width of 1001 at 1/8 becomes
    // 126, rounded up.
    int OutputWidth() override { return static_cast<int>(cinfo_.output_width); }
    int OutputHeight() override { return static_cast<int>(cinfo_.output_height); }
    int OutputComponents() override { return cinfo_.output_components; }
    int OutputScanline() override { return static_cast<int>(cinfo_.output_scanline); }
    // May deliver fewer rows than asked for, so callers advance by the returned number.
    int ReadRows(uint8_t** rows, int count) override {
        JDIMENSION done = 0;
        Guarded([rows, count, &done](j_decompress_ptr c) {
            done = jpeg_read_scanlines(c, rows, static_cast<JDIMENSION>(count));
        });
        return static_cast<int>(done);
    }
    // Frees the image's memory, the saved markers included, so marker data has to be used or
    // copied before this.
    void FinishDecoding() override {
        Guarded([](j_decompress_ptr c) { jpeg_finish_decompress(c); });
    }

    void SetOutColorSpace(int space) override {
        // Converted YCbCr comes blue first; RGB-stored data stays in file order.
        if (space == jcsRGB && cinfo_.jpeg_color_space == JCS_YCbCr)
            cinfo_.out_color_space = JCS_EXT_BGR;
        else
            cinfo_.out_color_space = static_cast<J_COLOR_SPACE>(space);
    }
    // Folds the blue-first variant back to jcsRGB, so the caller reads the same code it set.
    int OutColorSpace() override {
        return cinfo_.out_color_space == JCS_EXT_BGR ? jcsRGB
                                                     : static_cast<int>(cinfo_.out_color_space);
    }
    int JpegColorSpace() override { return static_cast<int>(cinfo_.jpeg_color_space); }
    void SetDctMethod(int method) override {
        cinfo_.dct_method = static_cast<J_DCT_METHOD>(method);
    }
    int DensityUnit() override { return cinfo_.density_unit; }
    int DensityX() override { return cinfo_.X_density; }
    int DensityY() override { return cinfo_.Y_density; }
    bool IsProgressive() override { return cinfo_.progressive_mode != 0; }
    int ImageWidth() override { return static_cast<int>(cinfo_.image_width); }
    int ImageHeight() override { return static_cast<int>(cinfo_.image_height); }
    void SetScale(int numerator, int denominator) override {
        cinfo_.scale_num = static_cast<unsigned>(numerator);
        cinfo_.scale_denom = static_cast<unsigned>(denominator);
    }

    void FirstMarker() override { marker_ = cinfo_.marker_list; }
    int MarkerCode() override { return marker_ ? marker_->marker : 0; }
    const uint8_t* MarkerData() override { return marker_ ? marker_->data : nullptr; }
    int MarkerLength() override { return marker_ ? static_cast<int>(marker_->data_length) : 0; }
    void NextMarker() override {
        if (marker_) marker_ = marker_->next;
    }
    bool HasMarker() override { return marker_ != nullptr; }

    bool IsArithmeticCoded() override { return cinfo_.arith_code != 0; }
    bool IsNative() const override { return true; }

private:
    // Runs one libjpeg call; a fatal error comes back here by longjmp and leaves as
    // EVXJpegException.
    template <class F> void Guarded(F call) {
        // Without an error manager there is no jump target, so the call is refused before libjpeg
        // runs.
        if (!err_) throw EVXException(vxmReadError);
        j_decompress_ptr c = &cinfo_;
        // setjmp gives 0 on the direct pass and 1 when ErrorExit jumps back, which then leaves
        // here as an exception.
        if (setjmp(err_->jump) != 0) RaiseFor(err_->fatalCode);
        call(c);
    }

    jpeg_decompress_struct cinfo_{};
    std::unique_ptr<ErrorManager> err_;
    std::unique_ptr<StreamSource> source_;
    // Points into libjpeg's own list and is not owned; it dangles once FinishDecoding or
    // DoneDecoder has freed that list.
    jpeg_saved_marker_ptr marker_ = nullptr;
    bool initialised_ = false;
};

class NativeAccess final : public TVXNativeJPEGAccess {
public:
    std::unique_ptr<TVXGenericJPEG> CreateEngine() override {
        return std::make_unique<TVXNativeJPEG>();
    }
};

std::atomic<TVXNativeJPEGAccess*> gNativeAccess{nullptr};

} // namespace

TVXNativeJPEGAccess* NativeJPEGAccess() {
    return gNativeAccess.load();
}

void RegisterNativeJPEG() {
    // Lives until the process ends, so the published pointer stays usable; repeated calls store
    // the same address.
    static NativeAccess access;
    gNativeAccess.store(&access);
}

} // namespace vistrel
