#include "kelvo/types.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace kelvo {

using base::json::Node;
using base::json::Writer;

void writeJson(Writer& w, const ParamValue& v) {
  switch (v.kind) {
    case ParamValue::Kind::Int:
      w.integer(v.i);
      break;
    case ParamValue::Kind::Real:
      w.real(v.r);
      break;
    case ParamValue::Kind::Text:
      w.string(v.s);
      break;
    case ParamValue::Kind::Bool:
      w.boolean(v.b);
      break;
  }
}

void writeJson(Writer& w, const CreateJobPayload& p) {
  w.beginObject()
      .field("prompt", p.Prompt)
      .fieldOmitEmpty("negative_prompt", p.NegativePrompt)
      .field("models", p.Models)
      .field("nsfw", p.NSFW)
      .field("censor_nsfw", p.CensorNSFW)
      .field("trusted_workers", p.TrustedWorkers)
      .field("r2", p.R2)
      .field("shared", p.Shared)
      .field("params", p.Params)
      .fieldOmitEmpty("source_image", p.SourceImage)
      .fieldOmitEmpty("source_processing", p.SourceProcessing)
      .fieldOmitEmpty("source_mask", p.SourceMask)
      .fieldOmitEmpty("extra", p.Extra)
      .fieldOmitEmpty("wallet_id", p.WalletAddress)
      .fieldOmitEmpty("media_type", p.MediaType)
      .endObject();
}

base::Status readJson(const Node& n, CreateJobResponse& r) {
  return base::json::readObject(n, "CreateJobResponse", {{"id", r.ID}, {"message", r.Message}, {"kudos", r.Kudos}});
}

base::Status readJson(const Node& n, Generation& g) {
  return base::json::readObject(n, "Generation",
                                {{"id", g.ID},
                                 {"img", g.Img},
                                 {"img_url", g.ImgURL},
                                 {"image", g.Image},
                                 {"mime", g.Mime},
                                 {"seed", g.Seed},
                                 {"worker_id", g.WorkerID},
                                 {"worker_name", g.Worker},
                                 {"state", g.State},
                                 {"video", g.Video}});
}

base::Status readJson(const Node& n, JobStatusResponse& s) {
  return base::json::readObject(n, "JobStatusResponse",
                                {{"id", s.ID},
                                 {"done", s.Done},
                                 {"faulted", s.Faulted},
                                 {"processing", s.Processing},
                                 {"finished", s.Finished},
                                 {"waiting", s.Waiting},
                                 {"queue_position", s.QueuePosition},
                                 {"wait_time", s.WaitTime},
                                 {"message", s.Message},
                                 {"generations", s.Generations}});
}

base::Status readJson(const Node& n, ModelStatus& m) {
  return base::json::readObject(n, "ModelStatus",
                                {{"name", m.Name},
                                 {"performance", m.Performance},
                                 {"queued", m.Queued},
                                 {"jobs", m.Jobs},
                                 {"eta", m.Eta},
                                 {"type", m.Type},
                                 {"count", m.Count}});
}

double parseFloat(const base::json::Raw& raw) {
  if (!raw.present()) return 0;
  const Node& n = *raw.node;
  double v = 0;
  switch (n.kind()) {
    case Node::Kind::Number:
      return n.asDouble(v) ? v : 0;
    case Node::Kind::String:
      return base::text::parseDouble(n.text(), v) ? v : 0;
    default:
      return 0;  // null, flags, lists and objects carry no number
  }
}

namespace {

// The whole part of a real, saturated at the ends of the 64-bit range.
std::int64_t wholePart(double v) {
  double t = std::trunc(v);
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t ParseCount(const ModelStatus& s) { return wholePart(parseFloat(s.Count)); }
std::int64_t ParseQueued(const ModelStatus& s) { return wholePart(parseFloat(s.Queued)); }
double ParseETA(const ModelStatus& s) { return parseFloat(s.Eta); }

}  // namespace kelvo
