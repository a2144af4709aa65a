// Finds the native library by its exact file name, loads it with the
// system's own loader and binds the eight functions as delegates.
//
// DllImport cannot do this portably: a short name ("zorvane") is only found
// on Linux through the libzorvane.so link that the -dev package installs,
// and a fixed file name cannot serve Linux and Windows at once.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;

namespace Zorvane
{
    // The library's records: plain arrays of 16-bit words, laid out exactly
    // as in zorvane.h (no padding), so they cross the boundary as they are.
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct PortValuesRecord
    {
        public const int Count = 7;
        public fixed ushort Words[Count];
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct PortTableRecord
    {
        public const int Count = 32;
        public fixed ushort Words[Count];
    }

    // sbus_data and std_sbus_data alike: 16 channel values.
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct ChannelsRecord
    {
        public const int Count = 16;
        public fixed ushort Channels[Count];
    }

    internal static unsafe class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void RequestUploadFn(byte* buf, byte param1, byte param2);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void StopUploadFn(byte* buf);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParsePortDataFn(byte* data, byte len, PortValuesRecord* values,
                                               PortTableRecord* table);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParseGameControllerFn(GameControllerState* state, byte* report, byte len);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte ParseCompatibleFn(PortValuesRecord* values, byte* report, byte len);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ConvertStdFn(ChannelsRecord* dst, ChannelsRecord* src);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EncodeFn(byte* frame, ChannelsRecord* channels);

        internal sealed class Functions
        {
            internal RequestUploadFn RequestUpload;
            internal StopUploadFn StopUpload;
            internal ParsePortDataFn ParsePortData;
            internal ParseGameControllerFn ParseGameController;
            internal ParseCompatibleFn ParseCompatible;
            internal ConvertStdFn ConvertStd;
            internal EncodeFn EncodeV1;
            internal EncodeFn EncodeV2;
        }

        private static readonly object Loading = new object();
        private static Functions loaded;

        // The functions, loading the library on first use. A library that
        // cannot be found is reported on every call, never half-loaded.
        internal static Functions Library
        {
            get
            {
                lock (Loading)
                {
                    if (loaded == null)
                        loaded = Bind(Load());
                    return loaded;
                }
            }
        }

        private static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        // Only this ABI's name: a later 0.x minor may differ in it.
        internal static string FileName
        {
            get { return IsWindows ? "Zorvane.dll" : "libzorvane.so.0.1"; }
        }

        private static string RuntimeId
        {
            get { return IsWindows ? "win-x64" : "linux-x64"; }
        }

        private static Functions Bind(IntPtr handle)
        {
            var f = new Functions();
            f.RequestUpload = Symbol<RequestUploadFn>(handle, "request_upload_port_data");
            f.StopUpload = Symbol<StopUploadFn>(handle, "stop_upload_port_data");
            f.ParsePortData = Symbol<ParsePortDataFn>(handle, "parse_port_data");
            f.ParseGameController = Symbol<ParseGameControllerFn>(handle, "parse_hid_game_controller_device");
            f.ParseCompatible = Symbol<ParseCompatibleFn>(handle, "parse_hid_compatible_device");
            f.ConvertStd = Symbol<ConvertStdFn>(handle, "convert_std_sbus_data");
            f.EncodeV1 = Symbol<EncodeFn>(handle, "encode_sbus_data_v1");
            f.EncodeV2 = Symbol<EncodeFn>(handle, "encode_sbus_data_v2");
            return f;
        }

        private static T Symbol<T>(IntPtr handle, string name) where T : class
        {
            IntPtr address = IsWindows ? Windows.GetProcAddress(handle, name) : Posix.dlsym(handle, name);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException("the Zorvane library has no function " + name);
            return Marshal.GetDelegateForFunctionPointer<T>(address);
        }

        // ZORVANE_LIBRARY (the file or its directory): that library or an
        // error naming it. Otherwise, beside this assembly and in the
        // runtimes/RID/native folder a NuGet package or a .NET publish lays
        // out, then (Linux only) the system loader's own search by the exact
        // name. On Windows a bare name would also search PATH, where any
        // writable folder could plant a DLL, so only full paths are tried.
        private static IntPtr Load()
        {
            if (!Environment.Is64BitProcess)
                throw new DllNotFoundException("the Zorvane library is built for x64 only; this process is 32-bit");
            string explicitPath = Environment.GetEnvironmentVariable("ZORVANE_LIBRARY");
            if (!string.IsNullOrEmpty(explicitPath))
            {
                string file = Directory.Exists(explicitPath) ? Path.Combine(explicitPath, FileName) : explicitPath;
                string error;
                IntPtr handle = Open(Path.GetFullPath(file), out error);
                if (handle == IntPtr.Zero)
                    throw new DllNotFoundException("cannot load ZORVANE_LIBRARY=" + explicitPath + ": " + error);
                return handle;
            }
            var tried = new List<string>();
            foreach (string candidate in Candidates())
            {
                if (Path.IsPathRooted(candidate) && !File.Exists(candidate))
                {
                    tried.Add("  " + candidate + ": no such file");
                    continue;
                }
                string error;
                IntPtr handle = Open(candidate, out error);
                if (handle != IntPtr.Zero)
                    return handle;
                tried.Add("  " + candidate + ": " + error);
            }
            throw new DllNotFoundException("cannot load the Zorvane library (" + FileName +
                                           "); set ZORVANE_LIBRARY to it or its folder" +
                                           (tried.Count > 0 ? ". Tried:\n" + string.Join("\n", tried) : ""));
        }

        private static IEnumerable<string> Candidates()
        {
            var folders = new List<string>();
            string assembly = typeof(Native).Assembly.Location;
            if (!string.IsNullOrEmpty(assembly))
                folders.Add(Path.GetDirectoryName(assembly));
            if (!string.IsNullOrEmpty(AppContext.BaseDirectory))
                folders.Add(AppContext.BaseDirectory);
            var seen = new List<string>();
            foreach (string folder in folders)
            {
                // Beside the assembly, as a program ships it; in runtimes/,
                // as a .NET build copies a package's natives; and from the
                // package itself, where the assembly is lib/netstandard2.0/.
                string[] paths = {
                    Path.Combine(folder, FileName),
                    Path.Combine(folder, "runtimes", RuntimeId, "native", FileName),
                    Path.Combine(folder, "..", "..", "runtimes", RuntimeId, "native", FileName),
                };
                foreach (string path in paths)
                {
                    string full = Path.GetFullPath(path);
                    if (seen.Contains(full))
                        continue;
                    seen.Add(full);
                    yield return full;
                }
            }
            if (!IsWindows)
                yield return FileName;
        }

        private static IntPtr Open(string path, out string error)
        {
            if (IsWindows)
            {
                IntPtr handle = Windows.LoadLibraryExW(path, IntPtr.Zero, Windows.LoadWithAlteredSearchPath);
                error = handle == IntPtr.Zero ? "Windows error " + Marshal.GetLastWin32Error() : null;
                return handle;
            }
            IntPtr h = Posix.dlopen(path, Posix.RtldNow);
            error = h == IntPtr.Zero ? Marshal.PtrToStringAnsi(Posix.dlerror()) : null;
            return h;
        }

        private static class Posix
        {
            internal const int RtldNow = 2;

            // glibc keeps dlopen in libdl.so.2 (a stub of libc since 2.34,
            // still present for programs linked before).
            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlopen(string file, int mode);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlsym(IntPtr handle, string name);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }

        private static class Windows
        {
            // The DLL's own folder is searched for what it imports.
            internal const uint LoadWithAlteredSearchPath = 0x00000008;

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryExW(string path, IntPtr file, uint flags);

            [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true, BestFitMapping = false)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }
    }
}
