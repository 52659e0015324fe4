#pragma once
// The image service: images a page makes from bytes, a file or raw RGBA,
// read back, and shown as icons by the other services. Decoding, reading
// files and base64 run off the UI thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "app/services/resource_registry.hpp"
#include "app/services/service_call.hpp"
#include "platform/desktop/images.hpp"

namespace lumo::app {

// `image.rgba` answers an array of numbers up to this many bytes (a
// 512 × 512 image); larger images are read as base64 (`encoding: "base64"`).
inline constexpr std::size_t kMaxRgbaArrayBytes = 1u << 20;
// Image work (decoding, reading a file, base64 in and out) runs off the UI
// thread, one job per document at a time and this many over the shell; a
// document may have this many jobs waiting or running, more are refused.
inline constexpr std::size_t kImageWorkers = 2;
inline constexpr std::size_t kMaxImageJobsPerDocument = 4;

// What the other services may ask of the images: one shown as an icon.
class IconSource {
 public:
  // The caller's image under the argument `key`, as an icon of `side`
  // pixels: scaled once per image and size.
  virtual Result<std::shared_ptr<const platform::Image>> icon(const DocumentKey& caller, const nlohmann::json& args,
                                                              const char* key, std::uint32_t side) = 0;

 protected:
  ~IconSource() = default;
};

class ImageService : public IconSource {
 public:
  ImageService(ResourceRegistry& resources, const ServiceEnvironment& env);
  ~ImageService();

  // image.*
  static const ServiceOperations<ImageService>& operations();

  Result<std::shared_ptr<const platform::Image>> icon(const DocumentKey& caller, const nlohmann::json& args,
                                                      const char* key, std::uint32_t side) override;

  // The document is gone: its waiting jobs leave the queue, and their
  // answers come back for the caller to send once it has tidied up.
  std::vector<ServiceAnswer> drop_jobs(std::uint64_t document);
  // Image jobs waiting or running.
  std::size_t jobs() const { return queue_.size() + running_; }

 private:
  // An image's icons by side: scaled once, when it is made (large images,
  // off the UI thread) or at its first use as an icon of that size.
  using Icons = std::map<std::uint32_t, std::shared_ptr<const platform::Image>>;
  struct ImageRes {
    std::shared_ptr<const platform::Image> image;
    Icons icons;
  };
  // Image work: `work` off the UI thread, then its result on the UI thread.
  using Finish = std::function<Result<nlohmann::json>(ImageService&)>;
  struct Job {
    DocumentKey owner;
    std::function<Finish()> work;
    ServiceAnswer answer;
  };
  static void add_operations(ServiceOperations<ImageService>& t);

  // The caller's image under `key`.
  Result<ImageRes*> get(const DocumentKey& caller, const nlohmann::json& args, const char* key = "rid");
  // Keeps a read image if the document is still there and has room for its pixels.
  Result<nlohmann::json> add_image(const DocumentKey& owner, Result<platform::Image> image, Icons icons = {});
  Result<nlohmann::json> image_pixels(const ServiceCall& c);
  // add_image for the document whose job is finishing.
  Result<nlohmann::json> add_image_result(Result<platform::Image> image, Icons icons);
  // Runs image work: queued off the UI thread when the call can be answered
  // later and the environment allows it, else here.
  Result<nlohmann::json> image_work(const ServiceCall& c, std::function<Finish()> work);
  void start_jobs();
  // The image as an icon of `side` pixels, scaled once per image and size.
  Result<std::shared_ptr<const platform::Image>> icon_of(ImageRes& image, std::uint32_t side);

  ResourceRegistry& resources_;
  const ServiceEnvironment& env_;
  std::map<std::uint64_t, ImageRes> images_;
  std::deque<Job> queue_;
  std::set<std::uint64_t> busy_;  // documents with a job running
  std::size_t running_ = 0;
  std::optional<DocumentKey> job_owner_;  // while a job's result is taken in
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumo::app
