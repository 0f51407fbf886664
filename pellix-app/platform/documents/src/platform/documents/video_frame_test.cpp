/*
 * Writes small MP4 files of drawn slides with FFmpeg and reads them back, first through
 * decode_video_frame and then through TesseractTextRecognizer with a time in the request. A slide
 * lasts one second and has its own words, so the words read tell which frame was picked. The files
 * that must be refused include a cut copy of a good video and a link to one.
 */
#include "platform/documents/video_frame.h"

#include <gtest/gtest.h>

#include <cairo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/documents/document_test_support.h"
#include "platform/documents/text_recognizer.h"

namespace pellix::platform::documents {
namespace {

using testing::TempDir;
using testing::TextLine;

// The drawn surface, the scaler, the frame and the encoder all use this size, so no slide is
// resized.
constexpr int kWidth = 960;
constexpr int kHeight = 240;

// An MP4 of one second per picture (MPEG-4 part 2 in an MP4 file, as FFmpeg writes it).
bool write_slides(const std::string& path, const std::vector<std::vector<TextLine>>& slides) {
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()) < 0) return false;
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->width = kWidth;
  codec->height = kHeight;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one second, so a slide's index serves directly as its timestamp.
  codec->time_base = AVRational{1, 1};
  // Makes each picture a keyframe, so a seek can land on any slide.
  codec->gop_size = 1;
  codec->bit_rate = 4'000'000;
  // Such a container keeps the codec's setup data in its own header, so the encoder must not put
  // it only in the stream.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // From here on a failure clears ok, which skips the remaining steps but still reaches the frees
  // at the end.
  bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, codec) >= 0;
  stream->time_base = codec->time_base;
  ok = ok && avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(format, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  frame->format = codec->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  ok = ok && av_frame_get_buffer(frame, 0) >= 0;
  SwsContext* scale = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVPacket* packet = av_packet_alloc();
  const auto drain = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      packet->duration = 1;  // one second, as every picture shows
      // Writing the header may have replaced the stream's time base. In a base of 1/1000, for
      // example, timestamp 2 becomes 2000 and the duration of 1 becomes 1000.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      ok = ok && av_interleaved_write_frame(format, packet) >= 0;
    }
  };
  for (std::size_t i = 0; ok && i < slides.size(); ++i) {
    cairo_surface_t* surface = testing::text_picture(kWidth, kHeight, slides[i]);
    const std::uint8_t* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The encoder may still hold the buffer of the slide sent before; this gives the frame its own
    // copy so that drawing does not change that slide.
    ok = av_frame_make_writable(frame) >= 0 &&
         sws_scale(scale, &pixels, &stride, 0, kHeight, frame->data, frame->linesize) == kHeight;
    // Only after scaling, as pixels points into the surface's memory.
    cairo_surface_destroy(surface);
    frame->pts = static_cast<std::int64_t>(i);
    ok = ok && avcodec_send_frame(codec, frame) >= 0;
    drain();
  }
  // A null frame ends the input, and the drain after it collects the packets the encoder held
  // back.
  ok = ok && avcodec_send_frame(codec, nullptr) >= 0;
  drain();
  ok = ok && av_write_trailer(format) >= 0;
  av_packet_free(&packet);
  sws_freeContext(scale);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  if (format->pb != nullptr) avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

// Returns the blocks' texts joined by bars, or the error's message as text, so a failed
// recognition shows up in the caller's comparison.
std::string recognized(TesseractTextRecognizer& recognizer, const std::string& id,
                       const std::string& path, std::uint64_t time_ns) {
  records::OcrRequest request;
  request.request_id = id;
  request.frame.item_id = "item";
  request.frame.time_ns = time_ns;
  request.media_path = path;
  std::promise<AnalysisResult<std::vector<records::TextBlock>>> answer;
  recognizer.recognize(request, [&](auto result) { answer.set_value(std::move(result)); });
  auto blocks = answer.get_future().get();
  std::promise<void> released;
  recognizer.cancel(id, [&](auto) { released.set_value(); });
  // Both completions write to promises on this stack frame, so the function must not return before
  // each has run.
  released.get_future().wait();
  if (!blocks) return "error: " + blocks.error().message;
  std::string text;
  for (const auto& block : *blocks) text += block.text + "|";
  return text;
}

// The slides show from 0, 1 and 2 seconds. A time of 1.5 falls within the second, and exactly 2
// already belongs to the third, because a frame presented at the wanted time counts.
TEST(VideoFrame, TheFrameShownAtATimeIsDecodedAndRecognized) {
  TempDir dir;
  const std::string path = dir.file("screen.mp4");
  ASSERT_TRUE(write_slides(path, {{{"First slide opening", 40, 140, 56}},
                                  {{"Second slide budget", 40, 140, 56}},
                                  {{"Third slide closing", 40, 140, 56}}}));
  auto frame = decode_video_frame(path, 1'500'000'000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), kWidth);
  EXPECT_EQ(frame->height(), kHeight);

  TesseractTextRecognizer recognizer;
  struct Case {
    std::uint64_t time_ns;
    const char* words;
  };
  const Case kCases[] = {
      {0, "First slide opening"},
      {1'500'000'000, "Second slide budget"},
      {2'000'000'000, "Third slide closing"},
      {90'000'000'000, "Third slide closing"},  // past the end: the last frame
  };
  int n = 0;
  for (const auto& c : kCases) {
    const auto text = recognized(recognizer, "v" + std::to_string(n++), path, c.time_ns);
    // Looks for the words within the text, so extra blocks or a bar after them do not matter.
    EXPECT_NE(text.find(c.words), std::string::npos) << c.time_ns << ": " << text;
  }
}

TEST(VideoFrame, FilesThatAreNoVideoGiveNoFrame) {
  TempDir dir;
  const std::string truncated = dir.file("cut.mp4");
  ASSERT_TRUE(write_slides(dir.file("whole.mp4"), {{{"Words", 40, 140, 56}}}));
  const auto whole = testing::read_bytes(dir.file("whole.mp4"));
  // The muxer writes the MP4 index after the picture data by default, so the first third of the
  // file lacks it and cannot be read as a video.
  testing::write_bytes(truncated, whole.substr(0, whole.size() / 3));
  const std::string text = dir.file("text.mp4");
  testing::write_bytes(text, "not a video at all");
  const std::string link = dir.file("link.mp4");
  std::filesystem::create_symlink(dir.file("whole.mp4"), link);
  // The link leads to a video that decodes well, so it can be refused only for being a link. The
  // last entry is a directory.
  for (const std::string& bad : {truncated, text, link, dir.file("missing.mp4"), dir.path.string()}) {
    EXPECT_FALSE(decode_video_frame(bad, 0)) << bad;
  }
}

}  // namespace
}  // namespace pellix::platform::documents
