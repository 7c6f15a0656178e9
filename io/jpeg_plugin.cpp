// TVXLibJPEG: the decoder interface forwarded to the core codec plug-in's JPEG objects.
//
// Every call checks its status: a decoder status (libjpeg's fatal message inside the
// plug-in) raises EVXJpegException with the native engine's texts, any other failing
// status raises EVXException. The abort flag is not handed over: with this engine the
// decoder's failures arrive as those exceptions, which the reader catches.
#include <algorithm>
#include <vector>

#include "io/jpeg_engine.h"
#include "io/stream_provider.h"
#include "settings/errors.h"
#include "settings/ombrix_ptr.h"
#include "settings/plugin_loaders.h"

namespace vistrel {

namespace {

using namespace ombrix;

// libjpeg's message code for a start-of-frame marker of an unsupported coding process.
constexpr int kUnsupportedProcessCode = 60;

// Zero and positive statuses pass. A failing status that carries a decoder code becomes a JPEG
// exception numbered one higher: code 60 gives "Unsupported JPEG process (#61)", code 40 gives
// "JPEG Corrupted (#41)". A negative code means the failure did not come from the decoder.
void Check(Status status, const char* operation) {
    if (status >= 0) return;
    const int code = VXLibDecoderCode(status);
    if (code == kUnsupportedProcessCode)
        throw EVXJpegException(Format("%s (#%d)", "Unsupported JPEG process", code + 1), code);
    if (code >= 0) throw EVXJpegException(Format("JPEG Corrupted (#%d)", code + 1), code);
    CheckPluginStatus(status, operation);
}

// The core plug-in's root, loaded and version-checked; raises when it is not usable.
TVXLib& Library() {
    EnsureVXLibBesideExe(false, true);
    TVXLib* lib = VXLibLibrary();
    // A library that is still absent after the loading step becomes an exception, so callers can
    // use the reference without a test.
    if (!lib) throw EVXException(vxmReadError);
    return *lib;
}

class TVXLibJPEG final : public TVXGenericJPEG {
public:
    ~TVXLibJPEG() override {
        // The plug-in's objects go first; a provider it still holds no longer reaches the
        // stream, which belongs to the caller and may be gone soon.
        marker_.Reset();
        decoder_.Reset();
        errors_.Reset();
        for (TOmbrixPtr<TVXVCLStreamProvider>& p : providers_) p->Detach();
    }

    void CreateDecoder() override {
        TVXLib& lib = Library();
        Check(lib.CreateDecoder(decoder_.Put()), "CreateDecoder");
    }
    // The marker goes before the decoder it came from, the same order as in the destructor.
    void FreeDecoder() override {
        marker_.Reset();
        decoder_.Reset();
    }
    void CreateErrorHandler(std::atomic<bool>*) override {
        TVXLib& lib = Library();
        Check(lib.CreateErrorHandler(errors_.Put()), "CreateErrorHandler");
    }
    void FreeErrorHandler() override { errors_.Reset(); }
    // Needs both objects: CreateDecoder and CreateErrorHandler come first. A missing decoder
    // raises in Decoder().
    void AttachErrorHandler() override {
        Check(Decoder().AttachErrorHandler(errors_.Get()), "AttachErrorHandler");
    }
    void DetachAbortFlag() override {}
    int WarningCount() override { return ErrorValue(&TVXLibJPEGErrorManager::WarningCount); }
    int LastMessageCode() override { return ErrorValue(&TVXLibJPEGErrorManager::LastMessageCode); }

    void InitDecoder() override { Check(Decoder().InitDecoder(), "InitDecoder"); }
    void DoneDecoder() override {
        marker_.Reset();
        // Tests the pointer itself where Decoder() would raise, so cleanup after a failed
        // CreateDecoder passes quietly.
        if (decoder_) Check(decoder_->DoneDecoder(), "DoneDecoder");
    }

    void SetSource(TVXStream& stream, std::atomic<bool>*) override {
        TVXLib& lib = Library();
        TOmbrixPtr<TVXVCLStreamProvider> provider(TVXVCLStreamProvider::Create(stream));
        TOmbrixPtr<TVXLibStream> source;
        const Status made = lib.SetSource(provider.Get(), source.Put());
        // Stored before the status is checked: even if the call failed, the destructor can then
        // detach this provider from the stream should the plug-in still hold it.
        providers_.push_back(std::move(provider));
        Check(made, "SetSource");
        Check(Decoder().SetSource(source.Get(), kVXLibSourceBufferSize), "SetSource");
    }
    // Nothing is released here; the providers stay attached until the destructor, so the stream
    // has to live as long as this object or at least until its last read.
    void FreeSource() override {}

    void ReadHeader(bool requireImage) override {
        // Drops the marker of an earlier header, so none is held while a new header is read.
        marker_.Reset();
        Check(Decoder().ReadHeader(requireImage ? kOmbrixTrue : 0), "ReadHeader");
    }
    void SaveMarkers(int code, unsigned lengthLimit) override {
        // The plug-in takes a signed limit. Capping turns 0xFFFFFFFF into 0x7FFFFFFF, where a
        // plain cast would give -1.
        Check(Decoder().SaveMarkers(code, static_cast<int32_t>(std::min(lengthLimit, 0x7FFFFFFFu))),
              "SaveMarkers");
    }
    void StartDecoding() override { Check(Decoder().StartDecoding(), "StartDecoding"); }
    int OutputWidth() override { return Value(&TVXLibJPEGDecompressor::OutputWidth); }
    int OutputHeight() override { return Value(&TVXLibJPEGDecompressor::OutputHeight); }
    int OutputComponents() override { return Value(&TVXLibJPEGDecompressor::OutputComponents); }
    int OutputScanline() override { return Value(&TVXLibJPEGDecompressor::OutputScanline); }
    int ReadRows(uint8_t** rows, int count) override {
        int32_t done = 0;
        Check(Decoder().ReadRows(rows, count, &done), "ReadRows");
        // The number of rows the plug-in reports, which is what the caller advances by; a failing
        // status has already raised.
        return done;
    }
    void FinishDecoding() override {
        // A marker obtained earlier is gone after this call, so markers are to be read before
        // decoding is finished.
        marker_.Reset();
        Check(Decoder().FinishDecoding(), "FinishDecoding");
    }

    void SetOutColorSpace(int space) override {
        Check(Decoder().SetOutColorSpace(space), "SetOutColorSpace");
    }
    int OutColorSpace() override { return Value(&TVXLibJPEGDecompressor::OutColorSpace); }
    int JpegColorSpace() override { return Value(&TVXLibJPEGDecompressor::JpegColorSpace); }
    void SetDctMethod(int method) override {
        Check(Decoder().SetDctMethod(method), "SetDctMethod");
    }
    // libjpeg keeps the unit in 8 bits and the densities in 16. The masks bring a sign-extended
    // value back into that range: -1 becomes 65535 for a density.
    int DensityUnit() override { return Value(&TVXLibJPEGDecompressor::DensityUnit) & 0xFF; }
    int DensityX() override { return Value(&TVXLibJPEGDecompressor::DensityX) & 0xFFFF; }
    int DensityY() override { return Value(&TVXLibJPEGDecompressor::DensityY) & 0xFFFF; }
    bool IsProgressive() override { return Value(&TVXLibJPEGDecompressor::IsProgressive) != 0; }
    int ImageWidth() override { return Value(&TVXLibJPEGDecompressor::ImageWidth); }
    int ImageHeight() override { return Value(&TVXLibJPEGDecompressor::ImageHeight); }
    void SetScale(int numerator, int denominator) override {
        Check(Decoder().SetScale(numerator, denominator), "SetScale");
    }

    void FirstMarker() override {
        // Released first, so a failing call does not leave the previous image's marker in place.
        marker_.Reset();
        Check(Decoder().FirstMarker(marker_.Put()), "FirstMarker");
    }
    int MarkerCode() override {
        // The mask applies to the queried value, not to the whole condition. Marker codes are one
        // byte, so a sign-extended -19 comes back as 0xED, the APP13 marker.
        return marker_ ? MarkerValue(&TVXLibJPEGMarker::MarkerCode) & 0xFF : 0;
    }
    // Returns the plug-in's own pointer without copying; with no current marker it is null and
    // MarkerLength() is 0.
    const uint8_t* MarkerData() override {
        if (!marker_) return nullptr;
        const uint8_t* data = nullptr;
        Check(marker_->MarkerData(&data), "MarkerData");
        return data;
    }
    int MarkerLength() override {
        return marker_ ? MarkerValue(&TVXLibJPEGMarker::MarkerLength) : 0;
    }
    void NextMarker() override {
        if (!marker_) return;
        // The next marker goes into a separate pointer because the current one has to stay alive
        // while its own method runs. If the call fails, the position is unchanged; an empty result
        // makes HasMarker() false and ends the walk.
        TOmbrixPtr<TVXLibJPEGMarker> next;
        Check(marker_->NextMarker(next.Put()), "NextMarker");
        marker_ = std::move(next);
    }
    bool HasMarker() override { return static_cast<bool>(marker_); }

    bool IsArithmeticCoded() override {
        return Value(&TVXLibJPEGDecompressor::IsArithmeticCoded) != 0;
    }
    bool IsNative() const override { return false; }

private:
    // Turns a call made before CreateDecoder, or after FreeDecoder, into an exception in place of
    // a null dereference.
    TVXLibJPEGDecompressor& Decoder() {
        if (!decoder_) throw EVXException(vxmReadError);
        return *decoder_.Get();
    }
    // The shared path of the integer queries: the member pointer picks the getter, and a failing
    // status raises, so a returned 0 is a real answer.
    int Value(Status (TVXLibJPEGDecompressor::*get)(int32_t*)) {
        int32_t v = 0;
        Check((Decoder().*get)(&v), "decompressor query");
        return v;
    }
    // Does not test marker_; the callers check it first and answer 0 themselves.
    int MarkerValue(Status (TVXLibJPEGMarker::*get)(int32_t*)) {
        int32_t v = 0;
        Check((marker_.Get()->*get)(&v), "marker query");
        return v;
    }
    // Error manager counters; 0 before the manager exists (the reader asks after failures).
    int ErrorValue(Status (TVXLibJPEGErrorManager::*get)(int32_t*)) {
        if (!errors_) return 0;
        int32_t v = 0;
        Check((errors_.Get()->*get)(&v), "error manager query");
        return v;
    }

    TOmbrixPtr<TVXLibJPEGErrorManager> errors_;
    TOmbrixPtr<TVXLibJPEGDecompressor> decoder_;
    TOmbrixPtr<TVXLibJPEGMarker> marker_;
    // One entry for each SetSource call that got as far as the plug-in, kept so the destructor can
    // detach them all from their streams.
    std::vector<TOmbrixPtr<TVXVCLStreamProvider>> providers_;
};

} // namespace

// Does not load the plug-in, so an unusable one is noticed only when CreateDecoder or
// CreateErrorHandler is called.
std::unique_ptr<TVXGenericJPEG> CreatePluginJPEG() {
    return std::make_unique<TVXLibJPEG>();
}

} // namespace vistrel
