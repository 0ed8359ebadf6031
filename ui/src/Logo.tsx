// The product's mark: a rounded tile holding a "D" that frames a point, the screen someone else looks at.
export function Logo({ size }: { size: number }) {
  return (
    <svg class="logo" width={size} height={size} viewBox="0 0 48 48" aria-hidden="true" focusable="false">
      <rect width="48" height="48" rx="12" class="logo-tile" />
      <path d="M15 12.5h8.5a11.5 11.5 0 0 1 0 23H15z" class="logo-mark" />
      <circle cx="23" cy="24" r="3.6" class="logo-point" />
    </svg>
  );
}
