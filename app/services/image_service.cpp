// The image service: images from bytes, files and raw RGBA, their pixels read
// back, icons scaled for the menus and the tray, and the jobs that do the
// heavy work off the UI thread.
#include "app/services/image_service.hpp"

#include <exception>
#include <utility>

#include "common/base64.hpp"
#include "frontend/call_args.hpp"

namespace lumo::app {

using nlohmann::json;
using namespace frontend::call_args;
using Call = ServiceCall;

namespace {

// An image as a job hands it over: with its icons already scaled when it
// is large (scaling a large image takes long; done here, off the UI thread).
struct Made {
  Result<platform::Image> image;
  // Keyed by side in pixels; it later becomes the image's own cache, which icon_of reads.
  std::map<std::uint32_t, std::shared_ptr<const platform::Image>> icons;
};

// Exactly 256 × 256 (65536 pixels) is not above the limit and gets its icons on first use; 257 ×
// 256 gets them here.
constexpr std::uint64_t kIconsMadeAheadAbovePixels = 256 * 256;

// A failed image passes through unchanged, so its error is reported when the job finishes. The
// result is shared because the finishing step is kept in a copyable std::function: its copies then
// share one set of pixels.
std::shared_ptr<Made> with_icons(Result<platform::Image> image) {
  auto made = std::make_shared<Made>(Made{std::move(image), {}});
  if (!made->image || std::uint64_t(made->image->width) * made->image->height <= kIconsMadeAheadAbovePixels)
    return made;
  // Equal menu and tray sides are scaled once. A side that fails to scale is left out, and icon_of
  // tries it again when it is asked for.
  for (const auto side : {platform::menu_icon_side(), platform::tray_icon_side()})
    if (!made->icons.count(side))
      if (auto scaled = platform::scale_image(*made->image, side))
        made->icons[side] = std::make_shared<const platform::Image>(std::move(scaled.value()));
  return made;
}

}  // namespace

ImageService::ImageService(ResourceRegistry& resources, const ServiceEnvironment& env)
    : resources_(resources), env_(env) {
  // Keeps images_ in step with the registry, however a resource comes to be closed; get relies on
  // it.
  resources_.on_close(ResourceKind::Image, [this](std::uint64_t rid) { images_.erase(rid); });
}

// Jobs may outlive the service. Their completion holds a share of this flag and reads it before
// touching any member.
ImageService::~ImageService() { *alive_ = false; }

const ServiceOperations<ImageService>& ImageService::operations() {
  static const auto built = build_operations<ImageService>(&add_operations);
  return built;
}

// The registry decides whether the caller may use the id. The pointer returned leads into images_
// and is good only until that image is closed, so work that goes on later must keep the shared
// pixels instead.
Result<ImageService::ImageRes*> ImageService::get(const DocumentKey& caller, const json& args, const char* key) {
  auto rid = resources_.get(caller, args, key, ResourceKind::Image);
  if (!rid) return fail(rid.error());
  return &images_.at(*rid);
}

Result<std::shared_ptr<const platform::Image>> ImageService::icon(const DocumentKey& caller, const json& args,
                                                                  const char* key, std::uint32_t side) {
  auto image = get(caller, args, key);
  if (!image) return fail(image.error());
  return icon_of(**image, side);
}

// Takes out only jobs still waiting; one already running ends through its completion in
// start_jobs. The answers are returned, not called here, so that the caller can finish its own
// cleanup first.
std::vector<ServiceAnswer> ImageService::drop_jobs(std::uint64_t document) {
  std::vector<ServiceAnswer> dropped;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->owner.document != document) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->answer));
    it = queue_.erase(it);
  }
  return dropped;
}

void ImageService::add_operations(ServiceOperations<ImageService>& t) {
  // Each checks the room for one more resource first: a full document reads no image.
  t.add("image.new", [](ImageService& s, const Call& c) -> Result<json> {
    const auto w = whole_of(c.args, "width"), h = whole_of(c.args, "height");
    if (!w || !h) return fail("`width` and `height` must be whole numbers");
    // Must come before the multiplication below, which relies on sides that are already checked.
    if (auto ok = platform::check_image_size(*w, *h); !ok) return fail(ok.error());
    // The size is known before a byte is decoded: the budget first.
    const std::size_t bytes = static_cast<std::size_t>(*w * *h * 4);
    if (auto room = s.resources_.budget(c.caller, 1, bytes); !room) return fail(room.error());
    const auto it = c.args.find("rgba");
    if (it == c.args.end()) return fail("missing argument `rgba`");
    // A cheap bound before any decoding: four base64 characters carry up to three bytes, and the 3
    // spare bytes allow for padding. A 1 × 1 image needs 4 bytes: 8 characters give 6, within 7,
    // and pass; 12 give 9 and are refused.
    if ((it->is_string() && it->get_ref<const std::string&>().size() / 4 * 3 > bytes + 3) ||
        (it->is_array() && it->size() > bytes))
      return fail("the RGBA data holds more than " + std::to_string(bytes) + " bytes; " + std::to_string(*w) + " × " +
                  std::to_string(*h) + " needs " + std::to_string(bytes));
    json rgba = std::move(*it);
    // The outer function runs on a worker and touches no service state; the one it returns runs on
    // the UI thread and registers the image.
    return s.image_work(c, [rgba = std::move(rgba), width = *w, height = *h, bytes]() mutable -> Finish {
      auto data = bytes_of(rgba, "rgba", bytes);
      auto image = data ? platform::image_from_rgba(std::move(data.value()), width, height)
                        : Result<platform::Image>(fail(data.error()));
      return [made = with_icons(std::move(image))](ImageService& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.from_bytes", [](ImageService& s, const Call& c) -> Result<json> {
    // The pixel size is unknown until the image is decoded, so only the count is checked here;
    // add_image checks the bytes.
    if (auto room = s.resources_.budget(c.caller, 1, 0); !room) return fail(room.error());
    const auto it = c.args.find("bytes");
    if (it == c.args.end()) return fail("missing argument `bytes`");
    json bytes = std::move(*it);
    return s.image_work(c, [bytes = std::move(bytes)]() mutable -> Finish {
      auto data = bytes_of(bytes, "bytes", platform::kMaxEncodedImageBytes);
      auto image = data ? platform::decode_image(*data) : Result<platform::Image>(fail(data.error()));
      return [made = with_icons(std::move(image))](ImageService& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.from_path", [](ImageService& s, const Call& c) -> Result<json> {
    if (auto room = s.resources_.budget(c.caller, 1, 0); !room) return fail(room.error());
    const auto path = text_of(c.args, "path");
    if (!path) return fail("missing argument `path`");
    if (auto ok = platform::check_image_path(*path); !ok) return fail(ok.error());
    return s.image_work(c, [path = *path]() -> Finish {
      auto image = platform::read_image_file(path);
      return [made = with_icons(std::move(image))](ImageService& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.rgba", &ImageService::image_pixels);
  t.add("image.size", [](ImageService& s, const Call& c) -> Result<json> {
    auto image = s.get(c.caller, c.args);
    if (!image) return fail(image.error());
    const auto& im = *(*image)->image;
    return json{{"width", im.width}, {"height", im.height}};
  });
}

// Runs work and then its finishing step, either within the call or through the queue. The queue
// needs an answer to call later and both thread hooks; if one is missing, the result is returned
// directly.
Result<json> ImageService::image_work(const Call& c, std::function<Finish()> work) {
  if (!c.answer || !env_.run_off_ui || !env_.post_to_ui) {
    // In the call: the owner is the caller, alive now.
    job_owner_ = c.caller;
    auto finish = work();
    auto result = finish(*this);
    job_owner_.reset();
    return result;
  }
  // Counts the document's running job together with its waiting ones.
  std::size_t mine = busy_.count(c.caller.document);
  for (const auto& j : queue_) mine += j.owner.document == c.caller.document;
  if (mine >= kMaxImageJobsPerDocument)
    return fail("a page may have at most " + std::to_string(kMaxImageJobsPerDocument) +
                " images being read or written at once");
  // The answer is copied because c.answer points at an object that lives only as long as the call.
  // Setting deferred makes PageServices::call ignore the null returned below.
  queue_.push_back(Job{c.caller, std::move(work), *c.answer});
  c.deferred = true;
  start_jobs();
  return json(nullptr);
}

// Starts waiting jobs in order while slots are free, at most one per document. With A1, A2, B1
// queued and two slots free, A1 and B1 start and A2 waits for A1, so one page cannot take all the
// workers.
void ImageService::start_jobs() {
  for (auto it = queue_.begin(); it != queue_.end() && running_ < kImageWorkers;) {
    if (busy_.count(it->owner.document)) {
      ++it;
      continue;
    }
    Job job = std::move(*it);
    it = queue_.erase(it);
    busy_.insert(job.owner.document);
    ++running_;
    auto shared = std::make_shared<Job>(std::move(job));
    // Runs on the UI thread through post_to_ui. The slot is released before the answer is sent,
    // and the queue is looked at again afterwards, since this may be what a waiting job needed.
    const auto done = [this, alive = alive_, shared](Finish finish) {
      if (!*alive) return;
      busy_.erase(shared->owner.document);
      --running_;
      Result<json> result = fail("the calling page is gone");
      // The document may have ended while the worker was busy; its finishing step is then skipped
      // and no resource is made.
      if (!resources_.ended(shared->owner.document)) {
        job_owner_ = shared->owner;
        result = finish(*this);
        job_owner_.reset();
      }
      shared->answer(std::move(result));
      start_jobs();
    };
    const bool started = env_.run_off_ui([shared, done, post = env_.post_to_ui] {
      Finish finish;
      // An exception from the work becomes an ordinary failed result, so the completion is still
      // posted and the slot is freed.
      try {
        finish = shared->work();
      } catch (const std::exception& e) {
        finish = [text = std::string(e.what())](ImageService&) -> Result<json> { return fail(text); };
      }
      shared->work = nullptr;  // what it held (the page's bytes) goes here, off the UI thread
      post([done, finish = std::move(finish)] { done(finish); });
    });
    if (!started) {
      busy_.erase(shared->owner.document);
      --running_;
      shared->answer(fail("the image could not be read: no worker is available"));
      it = queue_.begin();  // the answer may have changed the queue
    }
  }
}

// The owner is set only while a finishing step runs, by image_work or by the completion in
// start_jobs.
Result<json> ImageService::add_image_result(Result<platform::Image> image, Icons icons) {
  if (!job_owner_) return fail("the calling page is gone");
  return add_image(*job_owner_, std::move(image), std::move(icons));
}

Result<json> ImageService::add_image(const DocumentKey& owner, Result<platform::Image> image, Icons icons) {
  if (!image) return fail(image.error());
  if (resources_.ended(owner.document)) return fail("the calling page is gone");
  // Asked again with the real size, because other images may have been added since the job was
  // queued.
  if (auto room = resources_.budget(owner, 1, image->rgba.size()); !room) return fail(room.error());
  // Read before the image is moved into images_ below.
  const auto w = image->width, h = image->height;
  const auto bytes = image->rgba.size();
  const auto rid = resources_.add(owner, ResourceKind::Image, bytes);
  images_.emplace(rid, ImageRes{std::make_shared<const platform::Image>(std::move(image.value())), std::move(icons)});
  return json{{"rid", rid}, {"width", w}, {"height", h}};
}

Result<json> ImageService::image_pixels(const Call& c) {
  auto image = get(c.caller, c.args);
  if (!image) return fail(image.error());
  // A share of the pixels, so encoding can go on even if the page closes the image meanwhile.
  std::shared_ptr<const platform::Image> im = (*image)->image;
  const auto encoding = text_of(c.args, "encoding");
  if (encoding && *encoding == "base64")
    // Encoded off the UI thread, one such answer per document at a time.
    return image_work(c, [im]() -> Finish {
      auto text = std::make_shared<std::string>(common::base64_encode(im->rgba));
      return [text](ImageService&) -> Result<json> { return json(std::move(*text)); };
    });
  if (encoding && *encoding != "array") return fail("`encoding` is \"array\" or \"base64\"");
  // This form is built within the call on the UI thread, hence the size limit; larger images must
  // use base64.
  if (im->rgba.size() > kMaxRgbaArrayBytes)
    return fail("the image has " + std::to_string(im->rgba.size()) + " bytes of pixels, more than " +
                std::to_string(kMaxRgbaArrayBytes) + " are read as base64 text (`encoding: \"base64\"`)");
  return json(im->rgba);
}

// Each side is scaled once and then kept with the image, so later calls share the same pixels.
Result<std::shared_ptr<const platform::Image>> ImageService::icon_of(ImageRes& image, std::uint32_t side) {
  auto& cached = image.icons[side];
  if (!cached) {
    auto scaled = platform::scale_image(*image.image, side);
    if (!scaled) {
      // The lookup above has already inserted an empty entry; it is removed so that the cache
      // holds no null icon.
      image.icons.erase(side);
      return fail(scaled.error());
    }
    cached = std::make_shared<const platform::Image>(std::move(scaled.value()));
  }
  return cached;
}

}  // namespace lumo::app
