// Finds the native library by its exact file name, loads it once, and
// binds the eight functions: on .NET 10 through source-generated interop
// (LibraryImport) whose library name this loader resolves, which trimming
// and native AOT keep; on .NET Standard through delegates.
//
// A bare DllImport name cannot do this portably: a short name ("zorvane") is
// only found on Linux through the libzorvane.so link that the -dev package
// installs, and a fixed file name cannot serve Linux and Windows at once.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
#if NET
using System.Runtime.CompilerServices;
#endif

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

    internal static unsafe partial class Native
    {
        private static readonly object Loading = new object();
        private static volatile bool loaded;

        // Each call loads the library first if it is not loaded yet. A
        // library that cannot be found is reported on every call, never
        // half-loaded.
        internal static void RequestUpload(byte* buf, byte param1, byte param2)
        {
            EnsureLoaded();
            Bound.RequestUpload(buf, param1, param2);
        }

        internal static void StopUpload(byte* buf)
        {
            EnsureLoaded();
            Bound.StopUpload(buf);
        }

        internal static byte ParsePortData(byte* data, byte len, PortValuesRecord* values, PortTableRecord* table)
        {
            EnsureLoaded();
            return Bound.ParsePortData(data, len, values, table);
        }

        internal static byte ParseGameController(GameControllerState* state, byte* report, byte len)
        {
            EnsureLoaded();
            return Bound.ParseGameController(state, report, len);
        }

        internal static byte ParseCompatible(PortValuesRecord* values, byte* report, byte len)
        {
            EnsureLoaded();
            return Bound.ParseCompatible(values, report, len);
        }

        internal static void ConvertStd(ChannelsRecord* dst, ChannelsRecord* src)
        {
            EnsureLoaded();
            Bound.ConvertStd(dst, src);
        }

        internal static void EncodeV1(byte* frame, ChannelsRecord* channels)
        {
            EnsureLoaded();
            Bound.EncodeV1(frame, channels);
        }

        internal static void EncodeV2(byte* frame, ChannelsRecord* channels)
        {
            EnsureLoaded();
            Bound.EncodeV2(frame, channels);
        }

        private static void EnsureLoaded()
        {
            if (loaded)
                return;
            lock (Loading)
            {
                if (loaded)
                    return;
                Bind(Load());
                loaded = true;
            }
        }

        // Every symbol is looked up when the library is opened, so a wrong
        // library is refused at once, as one that is missing is.
        private static readonly string[] Exports = {
            "request_upload_port_data", "stop_upload_port_data", "parse_port_data",
            "parse_hid_game_controller_device", "parse_hid_compatible_device", "convert_std_sbus_data",
            "encode_sbus_data_v1", "encode_sbus_data_v2",
        };

        private static bool IsWindows
        {
            get { return RuntimeInformation.IsOSPlatform(OSPlatform.Windows); }
        }

        // Only this ABI's name: a later 0.x minor may differ in it.
        internal static string FileName
        {
            get { return IsWindows ? LibraryFile.Windows : LibraryFile.Linux; }
        }

        private static string RuntimeId
        {
            get { return IsWindows ? "win-x64" : "linux-x64"; }
        }

#if NET
        // The name the generated stubs ask for; only the resolver below
        // answers it, with the library Load() found.
        private const string ImportName = "zorvane";

        private static IntPtr handle;

        private static void Bind(IntPtr library)
        {
            handle = library;
            NativeLibrary.SetDllImportResolver(typeof(Native).Assembly,
                                               (name, assembly, searchPath) => name == ImportName ? handle : IntPtr.Zero);
        }

        private static partial class Bound
        {
            [LibraryImport(ImportName, EntryPoint = "request_upload_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void RequestUpload(byte* buf, byte param1, byte param2);

            [LibraryImport(ImportName, EntryPoint = "stop_upload_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void StopUpload(byte* buf);

            [LibraryImport(ImportName, EntryPoint = "parse_port_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParsePortData(byte* data, byte len, PortValuesRecord* values,
                                                       PortTableRecord* table);

            [LibraryImport(ImportName, EntryPoint = "parse_hid_game_controller_device")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParseGameController(GameControllerState* state, byte* report, byte len);

            [LibraryImport(ImportName, EntryPoint = "parse_hid_compatible_device")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial byte ParseCompatible(PortValuesRecord* values, byte* report, byte len);

            [LibraryImport(ImportName, EntryPoint = "convert_std_sbus_data")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void ConvertStd(ChannelsRecord* dst, ChannelsRecord* src);

            [LibraryImport(ImportName, EntryPoint = "encode_sbus_data_v1")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void EncodeV1(byte* frame, ChannelsRecord* channels);

            [LibraryImport(ImportName, EntryPoint = "encode_sbus_data_v2")]
            [UnmanagedCallConv(CallConvs = new[] { typeof(CallConvCdecl) })]
            internal static partial void EncodeV2(byte* frame, ChannelsRecord* channels);
        }

        private static IntPtr Open(string path, out string? error)
        {
            try
            {
                IntPtr library = NativeLibrary.Load(path);
                foreach (string name in Exports)
                {
                    if (!NativeLibrary.TryGetExport(library, name, out _))
                    {
                        NativeLibrary.Free(library);
                        error = "it has no function " + name;
                        return IntPtr.Zero;
                    }
                }
                error = null;
                return library;
            }
            catch (DllNotFoundException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
            catch (BadImageFormatException e)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
        }

        // A trimmed or single-file program has no assembly path: the
        // program's folder is where its natives are.
        private static IEnumerable<string> Folders()
        {
            yield return AppContext.BaseDirectory;
        }
#else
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

        // Set once, under the lock, before the loaded flag.
        private static class Bound
        {
            internal static RequestUploadFn RequestUpload = null!;
            internal static StopUploadFn StopUpload = null!;
            internal static ParsePortDataFn ParsePortData = null!;
            internal static ParseGameControllerFn ParseGameController = null!;
            internal static ParseCompatibleFn ParseCompatible = null!;
            internal static ConvertStdFn ConvertStd = null!;
            internal static EncodeFn EncodeV1 = null!;
            internal static EncodeFn EncodeV2 = null!;
        }

        private static void Bind(IntPtr library)
        {
            Bound.RequestUpload = Symbol<RequestUploadFn>(library, "request_upload_port_data");
            Bound.StopUpload = Symbol<StopUploadFn>(library, "stop_upload_port_data");
            Bound.ParsePortData = Symbol<ParsePortDataFn>(library, "parse_port_data");
            Bound.ParseGameController = Symbol<ParseGameControllerFn>(library, "parse_hid_game_controller_device");
            Bound.ParseCompatible = Symbol<ParseCompatibleFn>(library, "parse_hid_compatible_device");
            Bound.ConvertStd = Symbol<ConvertStdFn>(library, "convert_std_sbus_data");
            Bound.EncodeV1 = Symbol<EncodeFn>(library, "encode_sbus_data_v1");
            Bound.EncodeV2 = Symbol<EncodeFn>(library, "encode_sbus_data_v2");
        }

        private static T Symbol<T>(IntPtr library, string name) where T : class
        {
            IntPtr address = IsWindows ? Windows.GetProcAddress(library, name) : Posix.dlsym(library, name);
            if (address == IntPtr.Zero)
                throw new EntryPointNotFoundException("the Zorvane library has no function " + name);
            return Marshal.GetDelegateForFunctionPointer<T>(address);
        }

        private static IntPtr Open(string path, out string? error)
        {
            IntPtr library;
            if (IsWindows)
            {
                library = Windows.LoadLibraryExW(path, IntPtr.Zero, Windows.LoadWithAlteredSearchPath);
                error = library == IntPtr.Zero ? "Windows error " + Marshal.GetLastWin32Error() : null;
            }
            else
            {
                library = Posix.dlopen(path, Posix.RtldNow);
                error = library == IntPtr.Zero ? Marshal.PtrToStringAnsi(Posix.dlerror()) : null;
            }
            if (library == IntPtr.Zero)
                return library;
            foreach (string name in Exports)
            {
                IntPtr address = IsWindows ? Windows.GetProcAddress(library, name) : Posix.dlsym(library, name);
                if (address == IntPtr.Zero)
                {
                    // Left loaded: closing it is not worth a third import per system.
                    error = "it has no function " + name;
                    return IntPtr.Zero;
                }
            }
            return library;
        }

        // Beside this assembly (a program's bin/, or a package's lib/ when
        // the assembly is loaded from there), then the program's folder.
        private static IEnumerable<string> Folders()
        {
            string assembly = typeof(Native).Assembly.Location;
            if (!string.IsNullOrEmpty(assembly))
                yield return Path.GetDirectoryName(assembly);
            if (!string.IsNullOrEmpty(AppContext.BaseDirectory))
                yield return AppContext.BaseDirectory;
        }

        private static class Posix
        {
            internal const int RtldNow = 2;

            // glibc keeps dlopen in libdl.so.2 (a stub of libc since 2.34,
            // still present for programs linked before).
            [DllImport("libdl.so.2", CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
            internal static extern IntPtr dlopen(string file, int mode);

            [DllImport("libdl.so.2", CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
            internal static extern IntPtr dlsym(IntPtr library, string name);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }

        private static class Windows
        {
            // The DLL's own folder is searched for what it imports.
            internal const uint LoadWithAlteredSearchPath = 0x00000008;

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryExW(string path, IntPtr file, uint flags);

            [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true, BestFitMapping = false,
                       ThrowOnUnmappableChar = true)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }
#endif

        // ZORVANE_LIBRARY (the file or its directory): that library or an
        // error naming it, made absolute first, so a relative name means the
        // file in the working directory and never a search of the loader's
        // path. Otherwise, beside this assembly and in the runtimes/RID/native
        // folder a NuGet package or a .NET build lays out, then (Linux only)
        // the system loader's own search by the exact name. On Windows a bare
        // name would also search PATH, where any writable folder could plant
        // a DLL, so only full paths are tried.
        private static IntPtr Load()
        {
            if (RuntimeInformation.ProcessArchitecture != Architecture.X64)
                throw new DllNotFoundException("the Zorvane library is built for x64 only; this process is " +
                                               RuntimeInformation.ProcessArchitecture);
            string? explicitPath = Environment.GetEnvironmentVariable("ZORVANE_LIBRARY");
            if (!string.IsNullOrEmpty(explicitPath))
            {
                string file = Path.GetFullPath(Directory.Exists(explicitPath)
                                                   ? Path.Combine(explicitPath, FileName)
                                                   : explicitPath!);
                IntPtr library = Open(file, out string? error);
                if (library == IntPtr.Zero)
                    throw new DllNotFoundException("cannot load ZORVANE_LIBRARY=" + explicitPath + " (" + file +
                                                   "): " + error);
                return library;
            }
            var tried = new List<string>();
            foreach (string candidate in Candidates())
            {
                if (Path.IsPathRooted(candidate) && !File.Exists(candidate))
                {
                    tried.Add("  " + candidate + ": no such file");
                    continue;
                }
                IntPtr library = Open(candidate, out string? error);
                if (library != IntPtr.Zero)
                    return library;
                tried.Add("  " + candidate + ": " + error);
            }
            throw new DllNotFoundException("cannot load the Zorvane library (" + FileName +
                                           "); set ZORVANE_LIBRARY to it or its folder. Tried:\n" +
                                           string.Join("\n", tried));
        }

        private static IEnumerable<string> Candidates()
        {
            var seen = new HashSet<string>(StringComparer.Ordinal);
            foreach (string folder in Folders())
            {
                // Beside the assembly, as a program ships it; in runtimes/,
                // as a .NET build copies a package's natives (and the
                // package's build targets do for .NET Framework); and from the
                // package itself, where the assembly is lib/TFM/.
                string[] paths = {
                    Path.Combine(folder, FileName),
                    Path.Combine(folder, "runtimes", RuntimeId, "native", FileName),
                    Path.Combine(folder, "..", "..", "runtimes", RuntimeId, "native", FileName),
                };
                foreach (string path in paths)
                {
                    string full = Path.GetFullPath(path);
                    if (seen.Add(full))
                        yield return full;
                }
            }
            if (!IsWindows)
                yield return FileName;
        }
    }
}
