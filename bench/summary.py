#!/usr/bin/env python3
"""Reads the "name: value unit" lines of every benchmark and prints the ratios the goals
are stated in, each beside its goal. A figure that was not measured is said to be missing."""
import re
import sys

figures = {}
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"^([A-Za-z0-9_]+): ([0-9.eE+-]+) (\S+)", line)
    if m:
        figures[m.group(1)] = float(m.group(2))


def get(*names):
    for n in names:
        if n in figures:
            return figures[n]
    return None


def ratio(name, value, goal, sense, note=""):
    if value is None:
        print(f"{name}: missing")
        return
    met = value <= goal if sense == "<=" else value >= goal
    print(f"{name}: {value:.2f} x  (goal {sense} {goal}; {'met' if met else 'MISSED'}){note}")


run = get("insert_run_40_photos")
save = get("insert_save_psd_host", "insert_save_psd_writer")
run_save = get("insert_run_and_save_40_photos")
decode = get("limit_decode_40_photos")
keep = get("limit_read_decode_keep_40_photos")
write = get("limit_write_layers_synced")
div = lambda a, b: a / b if a is not None and b else None


def sum_of(*names):
    values = [get(n) for n in names]
    return None if None in values else sum(values)


print("== summary")
cores = get("limit_cores")
ratio("run_to_decode_limit_all_cores", div(run, div(decode, cores)), 1.5, "<=",
      f"  (the decoding limit on {cores or 0:.0f} cores: one thread's time / cores)")
ratio("run_to_decode_limit", div(run, decode), 1.0, "<=", "  (one thread's decoding)")
ratio("run_to_decode_keep_limit", div(run, keep), 1.25, "<=", "  (reading and keeping every picture)")
ratio("run_and_save_to_decode_and_write_limit", div(run_save, (decode or 0) + (write or 0)), 1.5, "<=",
      "" if "insert_save_psd_host" in figures else "  (save timed through the PSD writer, not the host)")
ratio("save_psd_to_write_limit", div(save, get("insert_write_psd_bytes_synced")), 1.3, "<=",
      "  (a synced write of as many bytes as the PSD holds)")
ratio("save_ora_to_save_psd", div(get("insert_save_ora_host"), get("insert_save_psd_host")), 3, "<=",
      "  (the same 40-photo document)")
ratio("imagemagick_to_run_and_save", div(get("peer_imagemagick_psd"), run_save), 3, ">=")
ratio("gimp_to_run_and_save", div(get("peer_gimp_psd"), run_save), 3, ">=")
cli = get("cli_40_photos_to_psd_seconds")
ratio("imagemagick_to_cli", div(get("peer_imagemagick_psd"), cli), 3, ">=")
ratio("cli_to_gui_run_and_save", div(cli, run_save), 1.1, "<=",
      "  (the whole command, host start and end included)")
peak = get("insert_host_peak_after_save", "insert_host_peak_after_run")
raw = get("insert_layers_raw_rgba")
ratio("host_peak_to_raw_rgba", div(peak, raw), 1.15, "<=", "  (goal stated on the 150 MB allowance below)")
ratio("host_peak_to_goal_1.15_raw_plus_150MB", div(peak, None if raw is None else 1.15 * raw + 150), 1.0, "<=")
ratio("add_all_to_find", div(get("add_all_command"), get("find_type_f")), 3, "<=")
ratio("add_all_shown_to_find", div(get("add_all_command_list_shown"), get("find_type_f")), 3, "<=")
ratio("add_all_to_find_cpu", div(get("add_all_command_cpu"), get("find_type_f_cpu")), 3, "<=",
      "  (processor time, steadier on a busy machine)")
ratio("list_append_100000_seconds", div(get("list_append_100000"), 1000), 1.0, "<=", "  (in seconds)")
minimal = get("startup_minimal_qt_window")
ratio("startup_to_minimal_qt_window", div(get("startup_layerquill_host_running"), minimal), 1.5, "<=",
      "  (image host already running)")
ratio("startup_cold_to_minimal_qt_window", div(get("startup_layerquill_host_started"), minimal), 1.5, "<=",
      "  (start-up check starts and ends the image host)")

ratio("poster_to_plain", div(sum_of("poster_open_seconds", "poster_save_seconds"),
                             sum_of("plain_open_seconds", "plain_save_seconds")), 1.5, "<=",
      "  (open and save: 100 layers with groups, masks and adjustments against their pixel layers alone)")

large_budget = get("large_budget_mb")
ratio("large_peak_to_budget", div(get("large_host_peak_rss_mb"), large_budget), 1.1, "<=",
      f"  ({get('large_run_photos') or 0:.0f} photos, {get('large_pixels_mb') or 0:.0f} MB of pixels, "
      f"budget {large_budget or 0:.0f} MB)")
ratio("large_time_per_photo_to_40", div(get("large_seconds_per_photo"), get("forty_seconds_per_photo")), 1.5, "<=",
      "  (held by a memory cgroup too)" if get("large_cgroup_limit_mb") else "  (budget only: no memory cgroup could be made)")

ratio("imagemagick_median_to_ours", div(get("peer_imagemagick_median_40_photos_seconds"),
                                        get("stack_load_and_median_40_photos_seconds")), 3, ">=",
      "  (reading the 40 files and the median, both)")
ratio("median_peak_to_layers", div(get("median_host_peak"), get("median_layers_bytes")), 1.2, "<=",
      "  (the host's peak while it holds the 40 layers and makes the median)")
align = get("align_40_photos_seconds")
print(f"align_40_photos_seconds: {align:.1f} s" if align is not None else "align_40_photos_seconds: missing")
median = get("median_40_photos_seconds")
print(f"median_40_photos_seconds: {median:.1f} s" if median is not None else "median_40_photos_seconds: missing")
