// The Vulkan engine: the push-engine table on the GPU (tests/support/
// push_engine_table.hpp), the magnetic-only pipeline variant, and the renderer's
// simulation control, timing and log lines.
#include "engine/cpu/cpu_engine.hpp"
#include "engine/hit_stats.hpp"
#include "engine/vulkan/renderer.hpp"
#include "gpu/context.hpp"
#include "support/log_capture.hpp"
#include "support/push_engine_table.hpp"

using engine::vulkan::Renderer;

namespace {

// One headless Vulkan context for the whole program (its start-up noise hidden).
gpu::context::SharedContext shared_context() {
    static gpu::context::SharedContext ctx = [] {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto c = gpu::context::VulkanContext::new_headless();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(c) << c.error().report();
        return c ? *c : gpu::context::SharedContext{};
    }();
    return ctx;
}

std::unique_ptr<Renderer> make_renderer() {
    auto context = shared_context();
    if (!context) return nullptr;
    auto r = Renderer::new_headless(context);
    EXPECT_TRUE(r) << r.error().report();
    return r ? std::move(*r) : nullptr;
}

INSTANTIATE_TEST_SUITE_P(Vulkan, PushEngines,
                         ::testing::Values(EngineCase{
                             "Vulkan", [] { return std::unique_ptr<engine::PushEngine>(make_renderer()); },
                             false}),
                         engine_case_name);

class VulkanPush : public ::testing::Test {
protected:
    std::unique_ptr<Renderer> load(const Grid& grid, const std::vector<Particle>& particles,
                                   const std::function<void(physics::SimParams&)>& configure = set_detector) {
        auto r = make_renderer();
        if (!r) return nullptr;
        physics::SimParams params;
        configure(params);
        const auto field = grid.view();
        auto loaded = r->load({field, particles, params, {}, {}});
        EXPECT_TRUE(loaded) << loaded.error().report();
        return r;
    }
    static std::pair<std::uint32_t, std::uint32_t> hit_exit_counts(const Renderer& r) {
        const auto c = r.counters();
        return {c.hits, c.exits + c.out_of_steps};
    }
    // Steps until every proton has ended, at most as many dispatches as the step
    // budget takes (a proton that is never pushed must not hang the test).
    static bool run_to_end(Renderer& r) {
        r.start_simulation();
        const std::uint32_t most = r.params().max_steps / engine::kStepsPerDispatch + 2;
        for (std::uint32_t i = 0; i < most; ++i) {
            auto done = r.run_compute_step();
            if (!done) {
                ADD_FAILURE() << done.error().report();
                return false;
            }
            if (*done) return true;
        }
        return false;
    }
    static std::vector<Particle> read_particles(const Renderer& r) {
        auto out = r.read_particles();
        EXPECT_TRUE(out) << out.error().report();
        return out ? *out : std::vector<Particle>{};
    }
};

}  // namespace

TEST_F(VulkanPush, AFieldWithoutEUsesTheMagneticOnlyPipeline) {
    for (bool with_e : {true, false}) {
        Grid grid(2, kCube, zero, [&](Vec3) { return Vec3{with_e ? 1e5f : 0.0f, 0.0f, 0.0f}; });
        auto r = load(grid, {proton({-0.006f, 0.0f, 0.0f}, {1, 0, 0})});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->samples_e_field(), with_e);
    }
}

TEST_F(VulkanPush, SimulationControlAndItsLogLines) {
    Grid grid(2, kCube, zero, zero);
    std::vector<Particle> particles;
    for (int i = 0; i < 20; ++i) particles.push_back(proton({-0.005f, 0.0001f * i, 0.0002f}, {1, 0, 0}));
    // Stepped all the way (no straight flight), so the protons are still flying after two dispatches.
    auto r = load(grid, particles, [](physics::SimParams& p) {
        set_detector(p);
        p.straight_flight = 0;
    });
    ASSERT_EQ(r->run_compute_step(), true);  // not started: done, nothing dispatched
    EXPECT_EQ(r->frame_count(), 0u);

    tarvosk::testing::LogCapture logs;
    r->start_simulation();
    auto lines = logs.messages();
    const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "Simulation started", "  Particles: 20", "  Steps per frame: 100",
                        "  Field bounds: [-0.005, -0.005, -0.005] to [0.005, 0.005, 0.005]",
                        "  Detector: pos=[0.05, 0.0, 0.0], normal=[1.0, 0.0, 0.0], extent=[0.05, 0.05]"}));
    // Nothing of the viewer's (display settings, key bindings) in a headless run.
    for (const auto& m : lines) {
        EXPECT_EQ(m.find("Display"), std::string::npos) << m;
        EXPECT_EQ(m.find("CONTROLS"), std::string::npos) << m;
    }

    // Pause after two dispatches, resume: the protons keep their progress.
    ASSERT_TRUE(r->run_compute_step());
    ASSERT_TRUE(r->run_compute_step());
    std::uint32_t steps_before = read_particles(*r)[0].step_count;
    EXPECT_EQ(steps_before, 200u);
    r->stop_simulation();
    EXPECT_EQ(logs.messages().back(), "Simulation stopped - total hits: 0");
    EXPECT_EQ(r->run_compute_step(), true);
    r->start_simulation();
    EXPECT_EQ(r->frame_count(), 2u);  // the step count goes on after a pause
    bool done = false;
    while (!done) done = *r->run_compute_step();
    EXPECT_EQ(hit_exit_counts(*r).first, 20u);
    // Every dispatch since the resume was timed.
    EXPECT_EQ(r->benchmark_results().frames, r->frame_count() - 2);
    EXPECT_GT(r->benchmark_results().gpu_ms, 0.0);

    physics::SimParams placed;
    set_detector(placed);
    engine::log_hit_diagnostics(engine::crossing_source(*r, placed));
    auto tail = logs.messages();
    EXPECT_EQ(tail[tail.size() - 3], "Hit diagnostics (20 hits):");
    EXPECT_EQ(tail[tail.size() - 2], "  Y: mean=+0.95 mm, std=0.58 mm, range=[0.00, 1.90] mm");
    EXPECT_EQ(tail[tail.size() - 1], "  Z: mean=+0.20 mm, std=0.00 mm, range=[0.20, 0.20] mm");
}

// Devices bind at most maxStorageBufferRange bytes and dispatch at most
// maxComputeWorkGroupCount groups: more protons run in batches, each bound by a
// descriptor set of its own, with the same image, counters, hits and final states
// as one dispatch, byte for byte. So do steps pushed in slices of whole batches of
// varying size (as the viewer's frames push them), which count as steps only when
// the last proton has been pushed. The batched renderers first load a smaller
// problem, so sets left over from an earlier load would bind the wrong buffers.
TEST_F(VulkanPush, BatchesGiveTheResultsOfOneDispatch) {
    auto pinch = [](Vec3 p) {
        const float r = std::sqrt(p.x * p.x + p.y * p.y);
        if (r == 0.0f) return Vec3{};
        const float b = r < 0.001f ? 20.0f * r / 0.001f : 20.0f * 0.001f / r;
        return Vec3{-b * p.y / r, b * p.x / r, 0.0f};
    };
    const Grid grid(8, kCube, pinch, zero);
    std::vector<Particle> particles;
    for (int i = 0; i < 1300; ++i) {
        const float y = 0.003f * std::sin(0.37f * i), z = 0.003f * std::cos(0.91f * i);
        particles.push_back(proton({-0.006f, y, z}, {1, 0, 0}));
    }
    struct Outcome {
        std::vector<std::uint32_t> counts;
        std::map<std::uint32_t, std::pair<float, float>> hits;
        std::vector<Particle> particles;
        engine::PushCounters counters;
    };
    auto run = [&](std::uint32_t limit, std::vector<std::uint32_t> slices = {}) {
        auto r = make_renderer();
        r->set_batch_limit(limit);
        physics::SimParams params;
        set_detector(params);
        const auto field = grid.view();
        if (limit > 0) {
            const std::vector<Particle> fewer(particles.begin(), particles.begin() + 300);
            EXPECT_TRUE(r->load({field, fewer, params, {}, {}}));
        }
        EXPECT_TRUE(r->load({field, particles, params, {}, {}}));
        if (slices.empty()) {
            EXPECT_TRUE(run_to_end(*r)) << "protons left unpushed";
        } else {
            r->start_simulation();
            const std::uint32_t most = 4 * (params.max_steps / engine::kStepsPerDispatch + 2) * 1300;
            bool done = false;
            for (std::uint32_t submissions = 0; !done && submissions < most; ++submissions) {
                done = r->run_compute_slice(slices[submissions % slices.size()]).value_or(true);
                if (submissions == 0) {
                    EXPECT_EQ(r->frame_count(), 0u) << "a slice is not a step";
                    EXPECT_EQ(r->step_protons_done(), std::min(limit, 1300u));
                }
            }
            EXPECT_TRUE(done) << "protons left unpushed";
        }
        Outcome o;
        o.counts = r->read_counts().value_or(std::vector<std::uint32_t>{});
        for (const auto& h : r->read_hits().value_or(std::vector<physics::DetectorHit>{})) {
            o.hits[h.particle_id] = {h.position.x, h.position.y};
        }
        o.particles = read_particles(*r);
        o.counters = r->counters();
        return o;
    };
    const Outcome one = run(0);
    EXPECT_EQ(one.hits.size(), particles.size());
    // Three batches (512, 512, 276), six with a last one of 20 protons, and steps
    // in slices of one batch, then of two (rounded up to whole batches), 1, 2, ...
    struct Case {
        std::uint32_t limit;
        std::vector<std::uint32_t> slices;
    };
    for (const Case& c : {Case{512, {}}, Case{256, {}}, Case{512, {1, 600}}, Case{256, {1, 600}}}) {
        SCOPED_TRACE(::testing::Message() << c.limit << " in " << c.slices.size() << " slice sizes");
        const Outcome batched = run(c.limit, c.slices);
        EXPECT_EQ(batched.counts, one.counts);
        EXPECT_EQ(batched.hits, one.hits);
        EXPECT_EQ(batched.counters.hits, one.counters.hits);
        EXPECT_EQ(batched.counters.exits, one.counters.exits);
        EXPECT_EQ(batched.counters.out_of_steps, one.counters.out_of_steps);
        ASSERT_EQ(batched.particles.size(), particles.size());
        for (std::size_t i = 0; i < particles.size(); ++i) {
            EXPECT_EQ(std::memcmp(&batched.particles[i], &one.particles[i], sizeof(Particle)), 0) << i;
        }
    }
}

// Batch ranges far into the buffers: the most protons one run takes (2^32 - 1) in
// batches of 2^22 (a 128 MiB binding), where batch 32 starts exactly 4 GiB in and
// the last one 128 GiB in. The batches tile the buffers without gap or overlap.
TEST(VulkanBatches, BindingsKeepOffsetsBeyondFourGiB) {
    using engine::vulkan::BufferRange;
    engine::vulkan::DescriptorTargets t;
    t.records = 0xFFFF'FFFFull;
    t.batch_records = 1ull << 22;
    const std::uint64_t batches = engine::vulkan::batch_count(t.records, t.batch_records);
    ASSERT_EQ(batches, 1024u);
    struct Case {
        std::uint64_t k;
        BufferRange expected;
    };
    const Case cases[] = {
        {0, {0, 1ull << 27}},
        {31, {31ull << 27, 1ull << 27}},
        {32, {1ull << 32, 1ull << 27}},
        {1023, {1023ull << 27, ((1ull << 22) - 1) * 32}},
    };
    for (const Case& c : cases) {
        const auto b = engine::vulkan::batch_bindings(t, c.k);
        EXPECT_EQ(b.particles, c.expected) << c.k;
        EXPECT_EQ(b.compensation, c.expected) << c.k;
    }
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < batches; ++k) {
        const auto span = engine::vulkan::batch_span(k, t.records, t.batch_records);
        ASSERT_EQ(span.first, next) << k;
        ASSERT_GT(span.count, 0u) << k;
        next += span.count;
    }
    EXPECT_EQ(next, t.records);
    // No protons: one batch binding the (non-empty) buffers whole.
    t.records = 0;
    EXPECT_EQ(engine::vulkan::batch_count(0, t.batch_records), 1u);
    EXPECT_EQ(engine::vulkan::batch_bindings(t, 0).particles, (BufferRange{0, engine::vulkan::kWholeBuffer}));
}

// All protons sit in one buffer: a run larger than the device's largest buffer
// is refused before any memory is asked for, naming the bytes and the most
// protons that fit; one that just fits runs.
TEST_F(VulkanPush, RunsLargerThanOneBufferAreRefused) {
    const Grid grid(2, kCube, zero, zero);
    const std::uint64_t limit = 1000 * sizeof(Particle);
    for (const std::size_t n : {std::size_t{1000}, std::size_t{1001}}) {
        auto r = make_renderer();
        ASSERT_TRUE(r);
        r->set_buffer_limit(limit);
        r->set_batch_limit(256);
        const std::vector<Particle> particles(n, proton({-0.006f, 0.0f, 0.0f}, {1, 0, 0}));
        physics::SimParams params;
        set_detector(params);
        const auto field = grid.view();
        auto loaded = r->load({field, particles, params, {}, {}});
        if (n == 1000) {
            ASSERT_TRUE(loaded) << loaded.error().report();
            EXPECT_TRUE(run_to_end(*r));
            EXPECT_EQ(r->counters().hits, 1000u);
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(
            loaded.error().report(),
            fmt::format("1001 protons need a particle buffer of 32032 bytes, more than one buffer may "
                        "hold on {} (32000 bytes, 1000 protons); use the CPU engine (--backend cpu), or "
                        "split the run into replicas (tarvosk sweep --replicas N, then tarvosk merge)",
                        shared_context()->device_name));
    }
}

// The shader's stack scoring against the CPU engine's: a film stack (films of three
// parts) behind filters and a CR-39 piece, a diverging beam of several energies
// crossing the plane obliquely, straggling on. The straggling draws are the same on
// both (ChaCha12 on the proton's index), so the images agree to the float rounding
// of the range look-ups.
TEST(VulkanStack, ImagesAgreeWithTheCpuEngine) {
    if (!shared_context()) GTEST_SKIP() << "no Vulkan device";
    const matter::Stack stack =
        make_stack({layer("aluminium", 12), layer("hdv2", 0), layer("aluminium", 150), layer("hdv2", 0),
                    layer("aluminium", 400), layer("ebt3", 0), layer("cr39", 1000)},
                   true);
    std::vector<Particle> protons;
    for (int i = 0; i < 600; ++i) {
        const float a = 0.01f * float(i % 13) - 0.06f, b = 0.011f * float(i % 7) - 0.03f;
        protons.push_back(
            proton({-0.006f, 0.0005f * float(i % 5), -0.0004f * float(i % 3)}, {1.0f, a, b}, 4.0 + 0.02 * i));
    }
    const EngineCase cpu{
        "cpu", [] { return std::unique_ptr<engine::PushEngine>(new engine::cpu::CpuEngine(2)); }, true};
    const EngineCase gpu{"gpu", [] { return std::unique_ptr<engine::PushEngine>(make_renderer()); }, false};
    const std::uint32_t n = 16;
    const auto on_cpu = run_stack(cpu, protons, stack, n, true, 5);
    const auto on_gpu = run_stack(gpu, protons, stack, n, true, 5);
    ASSERT_EQ(on_cpu.size(), on_gpu.size());
    const std::size_t pixels = std::size_t{n} * n;
    for (std::size_t r = 0; r < stack.recording_layers().size(); ++r) {
        const bool tracks = stack.layers()[stack.recording_layers()[r]].kind == matter::LayerKind::cr39;
        const double c = layer_total(on_cpu, r, pixels, tracks), g = layer_total(on_gpu, r, pixels, tracks);
        EXPECT_GT(c, 0.0) << "layer " << r;
        EXPECT_NEAR(g, c, tracks ? 2.0 : 1e-4 * c) << "layer " << r;
        for (std::size_t p = 0; p < pixels; ++p) {
            const double cp = double(on_cpu[r * pixels + p]), gp = double(on_gpu[r * pixels + p]);
            EXPECT_NEAR(gp, cp, tracks ? 1.0 : 1e-3 * cp + 16.0) << "layer " << r << " pixel " << p;
        }
    }
}
