/* x264 alone: the same pictures, encoded twice with the same settings, give other streams
 * when the heap holds other bytes beforehand (glibc's MALLOC_PERTURB_ fills every
 * allocation with a byte). With x264 164's AVX-512 kernels this happens whenever the
 * picture is not a whole number of 128-pixel columns wide; without them, never.
 *   cc -O2 -o probe bench/session/x264_heap_probe.c -lx264
 *   for b in 85 170; do MALLOC_PERTURB_=$b ./probe 656 64 1; done   # two different hashes
 *   for b in 85 170; do MALLOC_PERTURB_=$b ./probe 656 64 0; done   # the same hash
 *   for b in 85 170; do MALLOC_PERTURB_=$b ./probe 640 64 1; done   # the same hash
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <x264.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s WIDTH HEIGHT AVX512(0|1)\n", argv[0]);
    return 2;
  }
  const int w = atoi(argv[1]), h = atoi(argv[2]);
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", NULL);
  p.i_csp = X264_CSP_I420;
  p.i_width = w;
  p.i_height = h;
  p.i_threads = 1;
  p.i_log_level = X264_LOG_NONE;
  if (!atoi(argv[3])) p.cpu &= ~(uint32_t)X264_CPU_AVX512;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  if (enc == NULL) return 1;
  x264_picture_t pic, out;
  x264_picture_alloc(&pic, X264_CSP_I420, w, h);
  uint64_t hash = 1469598103934665603ull;
  x264_nal_t* nal;
  int n;
  for (int f = 0; f <= 8; ++f) {
    if (f < 8) {
      for (int i = 0; i < 3; ++i)
        for (int r = 0; r < (i ? h / 2 : h); ++r)
          for (int c = 0; c < (i ? w / 2 : w); ++c)
            pic.img.plane[i][r * pic.img.i_stride[i] + c] = (uint8_t)(((c + 3 * f) ^ (r + f)) * (i + 1));
      pic.i_pts = f;
    }
    do {
      int size = x264_encoder_encode(enc, &nal, &n, f < 8 ? &pic : NULL, &out);
      for (int i = 0; i < size; ++i) hash = (hash ^ nal[0].p_payload[i]) * 1099511628211ull;
    } while (f == 8 && x264_encoder_delayed_frames(enc) > 0);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  printf("%016llx\n", (unsigned long long)hash);
  return 0;
}
